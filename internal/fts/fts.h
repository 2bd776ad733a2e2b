// The full-text index as the rest of the daemon reaches it.
//
// One process-wide instance (fts/index) keeps every archived message as one document, keyed by
// its HUID in decimal, in exactly one active index, and moves the documents of older indexes
// (left by a change of indexing language) back through the document queue until they are
// empty. This interface holds its lifecycle operations and the searches the web application
// and the exporter run on the active index.
//
// Thread-safety: every method may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/forms/search_form.h"
#include "internal/fts/records.h"
#include "internal/parser/fts_doc.h"
#include "internal/types/ids.h"

namespace korvid::fts {

using parser::Doc;
using parser::DocID;

// Documents to index, by identifier.
using DocMap = std::map<DocID, Doc>;

// Figures of the active index.
struct Stats {
  std::uint64_t DocCount = 0;        // documents in the active index
  std::uint64_t CurOnDiskBytes = 0;  // bytes of the active index's files
  std::uint64_t CurOnDiskFiles = 0;  // number of those files

  friend bool operator==(const Stats&, const Stats&) = default;
};

class FTS {
 public:
  virtual ~FTS() = default;

  // Analyzer name of the active language ("standard" for a language outside the table).
  virtual std::string Analyzer() const = 0;
  // Label of the active language ("Standard" for a language outside the table).
  virtual std::string Language() const = 0;

  // Indexes every document of `docs` in one batch, replacing documents with the same
  // identifier; each gets MappingVersion 1. An empty map does nothing.
  virtual Status BatchUpdate(const DocMap& docs) = 0;

  // Deletes the documents with these identifiers (empty ones skipped) in one batch.
  virtual Status DeleteMessages(const std::vector<std::string>& ids) = 0;

  // Switches the index to the language code `language` (see the language table).
  virtual Status ChangeIndexAnalyzer(std::string_view language) = 0;

  // Closes every index; called once at shutdown. "failed in closing FTS index: <error>".
  virtual Status CloseIndex() = 0;

  virtual Result<fts::Stats> Stats() = 0;

  // Searches. With a non-empty `owner` each one finds only the messages that address sent or
  // received. Returned texts carry the highlight marks around matched words where noted. The
  // errors are the upper-case codes of fts/index/search.h. The daemon's index implements all
  // of them; an implementation that only takes documents (a test double) need not, and fails
  // every search.

  // The page of messages matching `form`, sorted by date (newest first unless the form asks
  // otherwise), with highlight marks. The trimmed keyword is written back into `form`.
  virtual Result<SearchResultMessages> SearchMessages(std::string_view /*owner*/,
                                                      forms::SearchForm& /*form*/) {
    return Unsupported();
  }
  // The number of messages matching `form`.
  virtual Result<std::uint64_t> CountMatchedMessages(std::string_view /*owner*/,
                                                     forms::SearchForm& /*form*/) {
    return Unsupported();
  }
  // The newest messages (of `owner`, or of everyone when it is empty).
  virtual Result<SearchResultMessages> LatestMessages(std::string_view /*owner*/,
                                                      std::int64_t /*page*/,
                                                      std::int64_t /*limit*/) {
    return Unsupported();
  }
  // The newest messages sent from or to `domain`.
  virtual Result<SearchResultMessages> LatestMessagesInDomain(std::string_view /*domain*/,
                                                              std::int64_t /*limit*/,
                                                              std::int64_t /*page*/) {
    return Unsupported();
  }
  // The newest messages `address` sent or received, the address taken literally.
  virtual Result<SearchResultMessages> SearchMessagesWithParticipant(std::string_view /*address*/,
                                                                     std::int64_t /*limit*/,
                                                                     std::int64_t /*page*/) {
    return Unsupported();
  }
  // One message for reading, with highlight marks around the words of `keyword` (if any).
  virtual Result<SearchResultMessageBriefInfo> GetMessageBriefInfo(std::string_view /*huid*/,
                                                                   std::string_view /*owner*/,
                                                                   std::string_view /*keyword*/) {
    return Unsupported();
  }
  // The stored headers of one message. No owner check: callers check IsParticipant first.
  virtual Result<MessageHeaders> GetMessageHeaders(std::string_view /*huid*/) {
    return Unsupported();
  }
  // One attachment of one message.
  virtual Result<SearchResultAttachment> GetAttachmentInfo(std::string_view /*huid*/, AUID /*auid*/,
                                                           std::string_view /*owner*/) {
    return Unsupported();
  }
  // Those of `huids` that `owner` took part in; empty for an empty owner.
  virtual Result<std::vector<std::string>> FilterOwnedHUIDs(
      std::string_view /*owner*/, const std::vector<std::string>& /*huids*/) {
    return Unsupported();
  }
  // Whether `owner` sent or received the message `huid`.
  virtual Result<bool> IsParticipant(std::string_view /*owner*/, std::string_view /*huid*/) {
    return Unsupported();
  }

 private:
  static std::unexpected<Error> Unsupported() { return Fail("search is not supported"); }
};

}  // namespace korvid::fts
