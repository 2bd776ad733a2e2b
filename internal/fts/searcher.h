// The searches of the full-text index: what the web application, the exporter and the
// operator tool ask of the archive.
//
// The index itself (fts/index) implements this next to FTS, its write side; keeping the two
// apart lets a reader depend on searching alone, without the engine, the indexing lifecycle or
// a way to change the index. Nothing here names the engine: requests are search forms and
// identifiers, answers are the records of fts/records.h.
//
// Owner: with a non-empty `owner` every operation finds only the messages that address sent or
// received; an empty owner means no restriction (auditors). The caller decides whom it
// restricts; an end user's lookups always carry the user's own address.
//
// Highlighting: texts noted below carry the implementation's highlight marks around matched
// words; pages turn them into markup only through fts::HighlightedHTML (fts/marks.h), which
// escapes everything else.
//
// Errors: the well-known failures are the upper-case codes of fts/index/search.h (bad dates,
// INVALID_EMAIL, INVALID_AUID, INTERNAL_SERVER_ERROR); the function of the same name there
// says which failure of an operation becomes which code.
//
// Thread-safety: every method may be called from any thread at any time, also while the index
// is being written or its language changed; a search sees the documents committed before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/forms/search_form.h"
#include "internal/fts/records.h"
#include "internal/types/ids.h"

namespace korvid::fts {

class Searcher {
 public:
  virtual ~Searcher() = default;

  // The page of messages matching `form`, sorted by date (newest first unless the form asks
  // otherwise), with highlight marks. The trimmed keyword is written back into `form`. Bad dates
  // fail with their own codes, any other failure with INTERNAL_SERVER_ERROR.
  virtual Result<SearchResultMessages> SearchMessages(std::string_view owner,
                                                      forms::SearchForm& form) = 0;
  // The number of messages matching `form`.
  virtual Result<std::uint64_t> CountMatchedMessages(std::string_view owner,
                                                     forms::SearchForm& form) = 0;
  // Every message matching `form`, oldest first, in one pass over the index (the form's order
  // and paging are ignored): what an export walks. Only identifiers are read, so a result of
  // millions costs a few tens of bytes a message.
  virtual Result<std::vector<std::string>> MatchedHUIDs(std::string_view owner,
                                                        forms::SearchForm& form) = 0;
  // The newest messages (of `owner`, or of everyone when it is empty).
  virtual Result<SearchResultMessages> LatestMessages(std::string_view owner, std::int64_t page,
                                                      std::int64_t limit) = 0;
  // The newest messages sent from or to `domain`.
  virtual Result<SearchResultMessages> LatestMessagesInDomain(std::string_view domain,
                                                              std::int64_t limit,
                                                              std::int64_t page) = 0;
  // The newest messages `address` sent or received, the address taken literally, with
  // highlight marks.
  virtual Result<SearchResultMessages> SearchMessagesWithParticipant(std::string_view address,
                                                                     std::int64_t limit,
                                                                     std::int64_t page) = 0;
  // One message for reading, with highlight marks around the words of `keyword` (if any).
  // Missing, not the owner's or not matched: INVALID_EMAIL.
  virtual Result<SearchResultMessageBriefInfo> GetMessageBriefInfo(std::string_view huid,
                                                                   std::string_view owner,
                                                                   std::string_view keyword) = 0;
  // The stored headers of one message. No owner check: callers check IsParticipant first.
  virtual Result<MessageHeaders> GetMessageHeaders(std::string_view huid) = 0;
  // One attachment of one message; INVALID_AUID when there is no such attachment.
  virtual Result<SearchResultAttachment> GetAttachmentInfo(std::string_view huid, AUID auid,
                                                           std::string_view owner) = 0;
  // Those of `huids` that `owner` took part in; empty for an empty owner.
  virtual Result<std::vector<std::string>> FilterOwnedHUIDs(
      std::string_view owner, const std::vector<std::string>& huids) = 0;
  // Whether `owner` sent or received the message `huid`. An empty owner is no participant.
  virtual Result<bool> IsParticipant(std::string_view owner, std::string_view huid) = 0;

  // The conversation threads linked to the message-ID hashes `hashes` (normally the
  // MessageIDHash of the message being opened), arranged as trees of replies. Nothing found is
  // an empty result, not an error; engine errors are returned unchanged. The walk is bounded
  // (see fts/index/thread.h), so a huge or looping conversation costs a fixed amount of work.
  virtual Result<ThreadedMessages> GetThreadedMessages(std::string_view owner,
                                                       const std::vector<std::string>& hashes) = 0;
};

}  // namespace korvid::fts
