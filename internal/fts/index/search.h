// Message search and the other lookups of the web application: turns a SearchForm or a
// lookup into a query over the e-mail index, runs it sorted by date and paged, marks the
// matched words and turns the hits into result records.
//
// Every lookup with a non-empty owner address is restricted to the messages in which that
// address is the sender or a recipient. The restriction is one exact term per participant
// field and is always a required clause, so no value typed into the form ("*", "?", a
// wildcard, another address) can reach a message outside it. Identifiers (HUID, AUID) are
// matched as exact terms too.
//
// Highlight marks and tracing come from the caller in SearchOptions; these functions read no
// process-wide setting. With SearchOptions::debug on, each query, request and result is written
// to the debug log.
//
// Thread-safety: the functions keep no state; they may run on many threads at once against
// the same index.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corekit/error.h"
#include "internal/forms/search_form.h"
#include "internal/fts/index/highlight.h"
#include "internal/fts/index/index.h"
#include "internal/fts/index/query.h"
#include "internal/fts/records.h"
#include "internal/types/ids.h"

namespace korvid::fts::index {

class Instance;

// Errors of the search operations; each error's message is exactly its name.
inline constexpr std::string_view kInvalidStartDate = "INVALID_START_DATE";
inline constexpr std::string_view kInvalidEndDate = "INVALID_END_DATE";
inline constexpr std::string_view kInvalidDateRange = "INVALID_DATE_RANGE";
inline constexpr std::string_view kInternalServerError = "INTERNAL_SERVER_ERROR";
inline constexpr std::string_view kInvalidEmail = "INVALID_EMAIL";
inline constexpr std::string_view kInvalidEmailDomain = "INVALID_EMAIL_DOMAIN";
inline constexpr std::string_view kInvalidAUID = "INVALID_AUID";

// The fields a keyword or phrase is looked for in.
inline constexpr std::string_view kKeywordFields[] = {
    "Headers.From",     "Headers.To",          "Headers.Cc",       "Headers.Subject",
    "Headers.Reply-To", "Headers.Return-Path", "Attachments.Name", "Body"};
// The fields that name a message's sender and recipients (addresses, whole and lower case).
inline constexpr std::string_view kParticipantFields[] = {"Metadata.FromEmail",
                                                          "Metadata.Recipients"};
// The fields that name the domains of the sender and recipients.
inline constexpr std::string_view kDomainFields[] = {"Metadata.FromDomain",
                                                     "Metadata.RecipientDomains"};
// The fields that hold hashes of a message's Message-ID, In-Reply-To and References.
inline constexpr std::string_view kMessageIDHashFields[] = {"Metadata.MessageIDHash",
                                                            "Metadata.InReplyToMessageIDHash",
                                                            "Metadata.ReferenceMessageIDHashes"};

using fts::MessageHeaders;
using fts::ResultAttachment;
using fts::ResultMessage;
using fts::SearchResultAttachment;
using fts::SearchResultMessageBriefInfo;
using fts::SearchResultMessages;

// What a search adds to its records: marks around matched words, and tracing. The daemon takes
// both from its configuration (the process's marks and debug-fts) and passes them to its index;
// tools pass none and get the stored values as they are.
struct SearchOptions {
  Marks marks = {};    // around matched words; empty marks leave values unmarked
  bool debug = false;  // log each query, request and result at debug level
};

nlohmann::json ToJSON(const ResultMessage& m);
nlohmann::json ToJSON(const SearchResultMessages& r);

// Runs one request on an index; lets the search functions serve both the daemon's Instance and
// a bare EmailIndex.
using SearchFunc = std::function<Result<SearchResult>(const SearchRequest&)>;
SearchFunc SearcherOf(Instance& instance);
SearchFunc SearcherOf(EmailIndex& index);

// True for the values that stand for every message: "*", "*?" and "?*".
bool IsMatchAllValue(std::string_view value);

// `value` in `field`: every document for a match-all value; a wildcard query on the lower-cased
// value when it holds '*' or '?'; otherwise the value analysed as the field is, any term.
Query QueryMatch(std::string_view field, std::string_view value);

// Every document for a match-all keyword; otherwise QueryMatch over the keyword fields, any.
Query KeywordToQuery(std::string_view keyword);

// The messages `owner` sent or received: the address as one exact term on the sender field or
// the recipient list. Wildcard characters in it are plain characters.
Query OwnerQuery(std::string_view owner);

// The messages `address` sent or received, the address taken whole and literally (no match-all
// value, no wildcard).
Query ExactParticipantQuery(std::string_view address);

// The messages sent from or to `domain`: QueryMatch over the domain fields, any.
Query DomainQuery(std::string_view domain);

// The messages whose Message-ID, In-Reply-To or any reference hashes to one of `hashes`: each
// hash as one whole term on each message-ID hash field, any. No hash matches nothing.
Query QueryMessageIDHash(const std::vector<std::string>& hashes);

// Dates "YYYY-MM-DD HH:MM" read in `zone`, as a range on `field` from start (inclusive) to
// end (exclusive); an empty text leaves that side open. Fails with INVALID_START_DATE,
// INVALID_END_DATE, or INVALID_DATE_RANGE when neither side is given.
Result<Query> QueryEpochDateRange(std::string_view start, std::string_view end,
                                  std::string_view zone, std::string_view field);

// The query of a search form, restricted to `owner` when it is not empty. Trims the keyword
// and writes the trimmed value back into the form. Fails only on bad dates. With debug, logs
// the query.
Result<Query> ParseSearchForm(std::string_view owner, forms::SearchForm& form,
                              const SearchOptions& options = {});

// The page of messages that match `form` (restricted to `owner` when not empty), sorted by
// date, newest first unless the form asks for oldest first. Page counts from 1 (smaller values
// are read as 1); a negative limit is read as 0. Date errors are returned unchanged; an engine
// error is logged and returned as INTERNAL_SERVER_ERROR.
Result<SearchResultMessages> SearchMessages(const SearchFunc& search, std::string_view owner,
                                            forms::SearchForm& form,
                                            const SearchOptions& options = {});

// The number of messages that match `form` (restricted to `owner` when not empty). Date and
// engine errors are returned unchanged.
Result<std::uint64_t> CountMatchedMessages(const SearchFunc& search, std::string_view owner,
                                           forms::SearchForm& form,
                                           const SearchOptions& options = {});
// Every message matching `form`, oldest first (the form's order and paging are ignored), as
// HUIDs: one pass over the index, for walking a whole result without paging through it.
Result<std::vector<std::string>> MatchedHUIDs(const SearchFunc& search, std::string_view owner,
                                              forms::SearchForm& form,
                                              const SearchOptions& options);

// The newest messages: of `owner`, or of everyone when it is empty. Engine errors are returned
// unchanged. Paging as in SearchMessages; the result echoes `page` and `limit`.
Result<SearchResultMessages> LatestMessages(const SearchFunc& search, std::string_view owner,
                                            std::int64_t page, std::int64_t limit,
                                            const SearchOptions& options = {});

// The newest messages of DomainQuery(domain). An empty domain fails with INVALID_EMAIL_DOMAIN,
// an engine error with INTERNAL_SERVER_ERROR.
Result<SearchResultMessages> LatestMessagesInDomain(const SearchFunc& search,
                                                    std::string_view domain, std::int64_t limit,
                                                    std::int64_t page,
                                                    const SearchOptions& options = {});

// The newest messages of ExactParticipantQuery(address), with highlight marks. An engine error
// fails with INTERNAL_SERVER_ERROR.
Result<SearchResultMessages> SearchMessagesWithParticipant(const SearchFunc& search,
                                                           std::string_view address,
                                                           std::int64_t limit, std::int64_t page,
                                                           const SearchOptions& options = {});

// The message `huid` for reading, if `owner` (when not empty) took part in it and, when
// `keyword` is not empty, it matches KeywordToQuery(keyword); the words found carry highlight
// marks. A message that is missing, not the owner's, or not matched fails with INVALID_EMAIL,
// and so does an engine error (logged).
Result<SearchResultMessageBriefInfo> GetMessageBriefInfo(const SearchFunc& search,
                                                         std::string_view huid,
                                                         std::string_view owner,
                                                         std::string_view keyword,
                                                         const SearchOptions& options = {});

// The stored headers of the message `huid`, keyed by header name ("Subject", not
// "Headers.Subject"). No such message fails with INVALID_EMAIL, an engine error (logged) with
// INTERNAL_SERVER_ERROR.
Result<MessageHeaders> GetMessageHeaders(const SearchFunc& search, std::string_view huid,
                                         const SearchOptions& options = {});

// The attachment `auid` of the message `huid`, if `owner` (when not empty) took part in it.
// No such message or attachment fails with INVALID_AUID; engine errors are returned unchanged.
Result<SearchResultAttachment> GetAttachmentInfo(const SearchFunc& search, std::string_view huid,
                                                 AUID auid, std::string_view owner,
                                                 const SearchOptions& options = {});

// Those of `huids` that `owner` took part in, in the engine's order. An empty owner or an
// empty list gives an empty list.
Result<std::vector<std::string>> FilterOwnedHUIDs(const SearchFunc& search, std::string_view owner,
                                                  const std::vector<std::string>& huids,
                                                  const SearchOptions& options = {});

// Whether `owner` sent or received the message `huid`. An empty owner is no participant.
Result<bool> IsParticipant(const SearchFunc& search, std::string_view owner, std::string_view huid,
                           const SearchOptions& options = {});

// Running a request and building records: the one procedure behind every list and record
// lookup above, for any record type.

// Runs `request`; with debug, logs the request and the result.
Result<SearchResult> RunSearch(const SearchFunc& search, const SearchRequest& request,
                               const SearchOptions& options = {});

// A record field and the stored field it is read from.
template <typename T>
struct RecordField {
  using Member = std::variant<std::string T::*, std::int64_t T::*, bool T::*,
                              std::vector<std::string> T::*, std::vector<std::int64_t> T::*>;
  std::string_view path;
  Member member;
};

template <typename T>
struct Records {
  std::uint64_t total = 0;  // every matching document, records skipped or not
  std::vector<T> records;
};

namespace detail {
// Reads a stored value into a record field; false when its type does not fit. A single value
// read into a list becomes a one-element list; a list read into a single field gives its first
// element (an empty list leaves the field as it is).
bool ReadStored(const nlohmann::json& value, std::string& out);
bool ReadStored(const nlohmann::json& value, std::int64_t& out);
bool ReadStored(const nlohmann::json& value, bool& out);
bool ReadStored(const nlohmann::json& value, std::vector<std::string>& out);
bool ReadStored(const nlohmann::json& value, std::vector<std::int64_t>& out);
void WarnUndecodable(const Hit& hit, std::string_view path);
}  // namespace detail

// Runs `request` for exactly the stored fields of `fields`, marks the located words with the
// options' marks when the request asks for locations, and reads every hit into a T in the
// engine's order. A hit whose
// values do not fit the record is logged and skipped, but still counted in the total.
template <typename T>
Result<Records<T>> SearchRecords(const SearchFunc& search, SearchRequest request,
                                 const std::vector<RecordField<T>>& fields,
                                 const SearchOptions& options = {}) {
  request.fields.clear();
  for (const auto& f : fields) request.fields.emplace_back(f.path);
  auto found = RunSearch(search, request, options);
  if (!found) return std::unexpected(found.error());
  Records<T> out;
  out.total = found->total;
  if (out.total == 0) return out;
  if (request.include_locations) HighlightResultFields(found->hits, options.marks);
  for (const Hit& hit : found->hits) {
    T record{};
    bool ok = true;
    for (const auto& f : fields) {
      auto it = hit.fields.find(std::string(f.path));
      if (it == hit.fields.end() || it->is_null()) continue;
      ok = std::visit([&](auto member) { return detail::ReadStored(*it, record.*member); },
                      f.member);
      if (!ok) {
        detail::WarnUndecodable(hit, f.path);
        break;
      }
    }
    if (ok) out.records.push_back(std::move(record));
  }
  return out;
}

}  // namespace korvid::fts::index
