// Message search: turns a SearchForm into a query over the e-mail index, runs it sorted by
// date and paged, and turns the hits into result records.
//
// Every lookup with a non-empty owner address is restricted to the messages in which that
// address is the sender or a recipient. The restriction is one exact term per participant
// field and is always a required clause, so no value typed into the form ("*", "?", a
// wildcard, another address) can reach a message outside it.
//
// Thread-safety: the functions keep no state; they may run on many threads at once against
// the same index.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/forms/search_form.h"
#include "internal/fts/index/index.h"
#include "internal/fts/index/query.h"

namespace korvid::fts::index {

class Instance;

// Errors of the search operations; each error's message is exactly its name.
inline constexpr std::string_view kInvalidStartDate = "INVALID_START_DATE";
inline constexpr std::string_view kInvalidEndDate = "INVALID_END_DATE";
inline constexpr std::string_view kInvalidDateRange = "INVALID_DATE_RANGE";
inline constexpr std::string_view kInternalServerError = "INTERNAL_SERVER_ERROR";

// The fields a keyword or phrase is looked for in.
inline constexpr std::string_view kKeywordFields[] = {
    "Headers.From",     "Headers.To",          "Headers.Cc",       "Headers.Subject",
    "Headers.Reply-To", "Headers.Return-Path", "Attachments.Name", "Body"};

// One message of a result list; JSON keys are the stored field paths.
struct ResultMessage {
  std::string HUID;            // Metadata.HUID
  std::string Subject;         // Headers.Subject
  std::string From;            // Headers.From
  std::string To;              // Headers.To
  std::int64_t Size = 0;       // Metadata.Size
  std::int64_t DateEpoch = 0;  // Metadata.DateEpoch
  bool HasThread = false;      // Metadata.HasThread
  bool HasAttachment = false;  // Metadata.HasAttachment
  std::string MessageIDHash;   // Metadata.MessageIDHash

  friend bool operator==(const ResultMessage&, const ResultMessage&) = default;
};

struct SearchResultMessages {
  std::uint64_t Total = 0;  // every matching message, not just this page
  std::int64_t Page = 0;
  std::int64_t Limit = 0;
  std::vector<ResultMessage> Messages;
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

// Dates "YYYY-MM-DD HH:MM" read in `zone`, as a range on `field` from start (inclusive) to
// end (exclusive); an empty text leaves that side open. Fails with INVALID_START_DATE,
// INVALID_END_DATE, or INVALID_DATE_RANGE when neither side is given.
Result<Query> QueryEpochDateRange(std::string_view start, std::string_view end,
                                  std::string_view zone, std::string_view field);

// The query of a search form, restricted to `owner` when it is not empty. Trims the keyword
// and writes the trimmed value back into the form. Fails only on bad dates.
Result<Query> ParseSearchForm(std::string_view owner, forms::SearchForm& form);

// The page of messages that match `form` (restricted to `owner` when not empty), sorted by
// date, newest first unless the form asks for oldest first. Page counts from 1 (smaller values
// are read as 1); a negative limit is read as 0. Date errors are returned unchanged; an engine
// error is logged and returned as INTERNAL_SERVER_ERROR.
Result<SearchResultMessages> SearchMessages(const SearchFunc& search, std::string_view owner,
                                            forms::SearchForm& form);

}  // namespace korvid::fts::index
