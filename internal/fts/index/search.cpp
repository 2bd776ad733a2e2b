/*
 * Turns owners, keywords, addresses, domains and search forms into Query values, runs them through
 * a SearchFunc and shapes the hits into results. The builders only assemble queries; the functions
 * after them put one in a SearchRequest and send it through RunSearch for raw hits, or through
 * SearchRecords with a table that pairs stored paths with struct members. Ownership is enforced
 * only by adding OwnerQuery to the query. An empty owner therefore means no restriction in the
 * form searches, but no result in FilterOwnedHUIDs and IsParticipant. The ReadStored overloads
 * convert stored JSON values to C++ types.
 */
#include "internal/fts/index/search.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "corekit/timeutils/timeutils.h"
#include "internal/fts/index/instance.h"

namespace korvid::fts::index {
namespace {

using json = nlohmann::json;

// Message lists sort by this field and ParseSearchForm applies its date range to it, so order and
// range agree on what a message's date is.
constexpr std::string_view kDateField = "Metadata.DateEpoch";

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Its paths are the same as the keys ToJSON writes for a message; a new member needs
// an entry in both.
const std::vector<RecordField<ResultMessage>>& ResultMessageFields() {
  using R = ResultMessage;
  static const std::vector<RecordField<R>> fields = {
      {"Metadata.HUID", &R::HUID},
      {"Headers.Subject", &R::Subject},
      {"Headers.From", &R::From},
      {"Headers.To", &R::To},
      {"Metadata.Size", &R::Size},
      {"Metadata.DateEpoch", &R::DateEpoch},
      {"Metadata.HasThread", &R::HasThread},
      {"Metadata.HasAttachment", &R::HasAttachment},
      {"Metadata.MessageIDHash", &R::MessageIDHash},
  };
  return fields;
}

// Wider than the table for message lists: it also takes the body, further headers and attachment
// data, and serves GetMessageBriefInfo, which asks for one message.
const std::vector<RecordField<SearchResultMessageBriefInfo>>& BriefInfoFields() {
  using R = SearchResultMessageBriefInfo;
  static const std::vector<RecordField<R>> fields = {
      {"Metadata.HUID", &R::HUID},
      {"Metadata.DateEpoch", &R::DateEpoch},
      {"Headers.Subject", &R::Subject},
      {"Headers.From", &R::From},
      {"Headers.To", &R::To},
      {"Headers.Cc", &R::Cc},
      {"Headers.Reply-To", &R::ReplyTo},
      {"Headers.Return-Path", &R::ReturnPath},
      {"Attachments.AUID", &R::AttAUIDs},
      {"Attachments.Name", &R::AttNames},
      {"Attachments.Size", &R::AttSizes},
      {"Body", &R::Body},
  };
  return fields;
}

// The members are lists with one element per attachment. GetAttachmentInfo reads them by a common
// index, so the values must be stored in the same order under all four paths.
const std::vector<RecordField<ResultAttachment>>& AttachmentFields() {
  using R = ResultAttachment;
  static const std::vector<RecordField<R>> fields = {
      {"Attachments.AUID", &R::AUID},
      {"Attachments.Name", &R::Name},
      {"Attachments.MainContentType", &R::MainContentType},
      {"Attachments.SubContentType", &R::SubContentType},
  };
  return fields;
}

// The pointer to member lets AttachmentQuery test the flags of a form in a loop. The views in
// types must refer to text that lives as long as the table, as string literals do.
struct AttachmentTypeFlag {
  bool forms::SearchForm::*flag;
  std::vector<std::string_view> types;
};

// Content types per attachment type flag, in the order they are collected. Text files are
// found by name instead (see AttachmentQuery).
const std::vector<AttachmentTypeFlag>& AttachmentTypeFlags() {
  static const std::vector<AttachmentTypeFlag> flags = {
      {&forms::SearchForm::HasAttachmentExcel,
       {"application/vnd.ms-excel",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
      {&forms::SearchForm::HasAttachmentWord,
       {"application/msword",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
      {&forms::SearchForm::HasAttachmentPDF, {"application/pdf"}},
      {&forms::SearchForm::HasAttachmentImage, {"image/*"}},
      {&forms::SearchForm::HasAttachmentArchive,
       {"application/zip", "application/x-7z-compressed", "application/x-bzip",
        "application/x-bzip2", "application/gzip", "application/vnd.rar", "application/x-tar"}},
  };
  return flags;
}

// The attachment clause of a form with HasAttachment set.
Query AttachmentQuery(const forms::SearchForm& form) {
  // Main type -> sub types, in the order main types were first seen.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  // Flags that share a main type end up in one group. With the Word and PDF flags set,
  // application/msword creates the group "application", and the second Word type and pdf only add
  // their sub types to it.
  for (const auto& f : AttachmentTypeFlags()) {
    if (!(form.*f.flag)) continue;
    for (std::string_view type : f.types) {
      auto slash = type.find('/');
      std::string main(type.substr(0, slash));
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.first == main; });
      // insert returns an iterator to the new element, which is valid even if the vector had to
      // reallocate.
      if (it == groups.end()) it = groups.insert(groups.end(), {main, {}});
      if (slash == std::string_view::npos) continue;
      std::string_view sub = type.substr(slash + 1);
      if (!sub.empty() && sub != "*") it->second.emplace_back(sub);
    }
  }
  std::vector<Query> any;
  for (const auto& [main, subs] : groups) {
    Query main_q = QueryMatch("Attachments.MainContentType", main);
    if (subs.empty()) {
      any.push_back(std::move(main_q));
      continue;
    }
    std::vector<Query> sub_qs;
    for (const auto& sub : subs) sub_qs.push_back(QueryMatch("Attachments.SubContentType", sub));
    // Main and sub type are separate fields, so both are required together: application AND
    // (msword OR pdf).
    any.push_back(Query::Conjunction({std::move(main_q), Query::Disjunction(std::move(sub_qs))}));
  }
  // The star makes QueryMatch build a wildcard over the name field, so this clause goes by file
  // name and ignores the content type.
  if (form.HasAttachmentTxt) any.push_back(QueryMatch("Attachments.Name", "*.txt"));
  // No type flag is set, so having an attachment of whatever type is enough.
  if (any.empty()) return Query::Bool("Metadata.HasAttachment", true);
  // Without must clauses at least one type clause has to match, so more flags widen the result:
  // PDF and image together find messages with either.
  return Query::Boolean({}, std::move(any));
}

// The first hit to skip and the number of hits of page `page` (from 1; smaller values are read
// as 1) of `limit` hits (a negative limit is read as 0).
void SetPage(SearchRequest& request, std::int64_t page, std::int64_t limit) {
  // Page 3 with a limit of 50 gives from = 100 and size = 50; pages 0 and -2 both give from = 0.
  const std::uint64_t p = page > 1 ? static_cast<std::uint64_t>(page) : 1;
  const std::uint64_t l = limit > 0 ? static_cast<std::uint64_t>(limit) : 0;
  // A page beyond what size_t can address has no hits; saturate instead of wrapping around.
  const std::uint64_t max = std::numeric_limits<std::size_t>::max();
  // Testing l first avoids a division by zero. Comparing p - 1 with max / l finds an overflow
  // before the product is formed.
  request.from = l != 0 && p - 1 > max / l ? max : (p - 1) * l;
  request.size = l;
}

// A request for the newest messages of `query`, one page of them, with no scores.
SearchRequest NewestFirst(Query query, std::int64_t page, std::int64_t limit) {
  SearchRequest request;
  request.query = std::move(query);
  SetPage(request, page, limit);
  request.sort_field = std::string(kDateField);
  request.sort_descending = true;
  // The order comes from the date, so scores would have no influence on it.
  request.compute_scores = false;
  return request;
}

// Runs a message list request and wraps its records with the page and limit asked for.
Result<SearchResultMessages> MessageList(const SearchFunc& search, const SearchRequest& request,
                                         std::int64_t page, std::int64_t limit,
                                         const SearchOptions& options) {
  auto found = SearchRecords(search, request, ResultMessageFields(), options);
  if (!found) return Fail(found.error());
  SearchResultMessages out;
  // Total counts the matches of the whole query, not of this page. Page and Limit repeat the
  // caller's numbers unadjusted, so page 0 is reported as 0 although page 1 was read.
  out.Total = found->total;
  out.Page = page;
  out.Limit = limit;
  out.Messages = std::move(found->records);
  return out;
}

// The exact term of one identifier on a keyword field.
Query ExactTerm(std::string_view field, std::string_view value) {
  // Term is not analysed, so case and punctuation must equal the stored value.
  return Query::Term(std::string(field), std::string(value));
}

}  // namespace

// The result is flat: "Headers.Subject" is one key, not an object "Headers" with a "Subject"
// inside. The nested braces become a JSON object because each pair starts with a string.
json ToJSON(const ResultMessage& m) {
  return json{{"Metadata.HUID", m.HUID},
              {"Headers.Subject", m.Subject},
              {"Headers.From", m.From},
              {"Headers.To", m.To},
              {"Metadata.Size", m.Size},
              {"Metadata.DateEpoch", m.DateEpoch},
              {"Metadata.HasThread", m.HasThread},
              {"Metadata.HasAttachment", m.HasAttachment},
              {"Metadata.MessageIDHash", m.MessageIDHash}};
}

json ToJSON(const SearchResultMessages& r) {
  // Starting from an array keeps "Messages" as [] when there are no messages; a default json value
  // would be written as null.
  json messages = json::array();
  for (const auto& m : r.Messages) messages.push_back(ToJSON(m));
  return json{{"Total", r.Total}, {"Page", r.Page}, {"Limit", r.Limit}, {"Messages", messages}};
}

// Captures the instance by reference, so it must outlive the returned function.
SearchFunc SearcherOf(Instance& instance) {
  return [&instance](const SearchRequest& r) { return instance.Search(r); };
}

// The index is borrowed in the same way and must outlive the function.
SearchFunc SearcherOf(EmailIndex& index) {
  return [&index](const SearchRequest& r) { return index.Search(r); };
}

// Only these three spellings count. A longer run such as "**" reaches the wildcard branch of
// QueryMatch.
bool IsMatchAllValue(std::string_view value) {
  return value == "*" || value == "*?" || value == "?*";
}

// Picks the kind of query from the characters in value. "*" matches every document, whatever the
// field holds, "Inv*" becomes the wildcard "inv*", and "Invoice 7" is analysed and matches on any
// of its terms. Patterns are lowercased here because wildcards are compared with the stored terms
// without analysis.
Query QueryMatch(std::string_view field, std::string_view value) {
  if (IsMatchAllValue(value)) return Query::MatchAll();
  if (value.find_first_of("*?") != std::string_view::npos) {
    return Query::Wildcard(std::string(field), strings::Lower(value));
  }
  return Query::Match(std::string(field), std::string(value));
}

// The check up front yields a single match-all query instead of one per field. Otherwise a match
// in one of the keyword fields is enough.
Query KeywordToQuery(std::string_view keyword) {
  if (IsMatchAllValue(keyword)) return Query::MatchAll();
  std::vector<Query> any;
  for (std::string_view field : kKeywordFields) any.push_back(QueryMatch(field, keyword));
  return Query::Disjunction(std::move(any));
}

// A message belongs to an owner who sent or received it. The owner is used as given, with no
// lowercasing, so it must be in the form the index stores.
Query OwnerQuery(std::string_view owner) {
  return Query::Disjunction({Query::Term("Metadata.FromEmail", std::string(owner)),
                             Query::Term("Metadata.Recipients", std::string(owner))});
}

Query ExactParticipantQuery(std::string_view address) {
  std::vector<Query> any;
  for (std::string_view field : kParticipantFields) {
    any.push_back(Query::Match(std::string(field), std::string(address), "keyword"));
  }
  return Query::Disjunction(std::move(any));
}

// Goes through QueryMatch, so the domain may be a pattern such as "*.example.org".
Query DomainQuery(std::string_view domain) {
  std::vector<Query> any;
  for (std::string_view field : kDomainFields) any.push_back(QueryMatch(field, domain));
  return Query::Disjunction(std::move(any));
}

// Builds one clause per pair of hash and field, any of which is enough: 2 hashes over n fields
// give 2n clauses.
Query QueryMessageIDHash(const std::vector<std::string>& hashes) {
  std::vector<Query> any;
  for (const std::string& hash : hashes) {
    for (std::string_view field : kMessageIDHashFields) {
      any.push_back(Query::Match(std::string(field), hash, "keyword"));
    }
  }
  return Query::Disjunction(std::move(any));
}

// The start is inclusive and the end exclusive, so two ranges that share a bound do not both
// contain a message at that bound. Either date may be empty, which leaves its side open, but not
// both.
Result<Query> QueryEpochDateRange(std::string_view start, std::string_view end,
                                  std::string_view zone, std::string_view field) {
  std::int64_t s = 0;
  std::int64_t e = 0;
  if (!start.empty()) {
    auto v = timeutils::YMDHMToUTCEpoch(start, zone);
    // A fixed error replaces the converter's own, so the caller learns which of the two dates was
    // bad.
    if (!v) return Fail(std::string(kInvalidStartDate));
    s = *v;
  }
  if (!end.empty()) {
    auto v = timeutils::YMDHMToUTCEpoch(end, zone);
    if (!v) return Fail(std::string(kInvalidEndDate));
    e = *v;
  }
  std::optional<double> min;
  std::optional<double> max;
  // Zero stands for a date that was not given. With an empty start and an end of 1700000000, min
  // stays unset and the range covers everything before that value.
  if (s > 0) min = static_cast<double>(s);
  if (e > 0) max = static_cast<double>(e);
  if (!min && !max) return Fail(std::string(kInvalidDateRange));
  return Query::NumericRange(std::string(field), min, max, true, false);
}

// Each part of the form that is filled in narrows the result, and an empty owner adds no
// restriction. The form is modified: Keyword is written back trimmed. The date range is the only
// part that can fail.
Result<Query> ParseSearchForm(std::string_view owner, forms::SearchForm& form,
                              const SearchOptions& options) {
  std::vector<Query> must;
  std::vector<Query> should;
  if (!owner.empty()) must.push_back(OwnerQuery(owner));

  form.Keyword = std::string(strings::Trim(form.Keyword));
  // Tested after trimming, so a keyword of nothing but blanks adds no clause.
  if (!form.Keyword.empty()) {
    // A phrase must stand in order within one field, while the other branch accepts any single
    // term or a pattern.
    if (form.MatchType == forms::kMatchTypePhrase) {
      std::vector<Query> any;
      for (std::string_view field : kKeywordFields) {
        any.push_back(Query::Phrase(std::string(field), form.Keyword));
      }
      must.push_back(Query::Disjunction(std::move(any)));
    } else {
      must.push_back(KeywordToQuery(form.Keyword));
    }
  }

  // A full address is looked up in the address field, other text such as a display name in the
  // From header.
  if (!form.Sender.empty()) {
    must.push_back(QueryMatch(
        emailutils::IsEmail(form.Sender) ? "Metadata.FromEmail" : "Headers.From", form.Sender));
  }

  // These are the only should clauses. At least one of them has to match when there are any, so
  // the recipient is still required: "bob" must be found in To, Cc or Bcc.
  if (!form.Recipient.empty()) {
    if (emailutils::IsEmail(form.Recipient)) {
      should.push_back(QueryMatch("Metadata.Recipients", form.Recipient));
    } else {
      for (std::string_view field : {"Headers.To", "Headers.Cc", "Headers.Bcc"}) {
        should.push_back(QueryMatch(field, form.Recipient));
      }
    }
  }

  // The attachment type flags have no effect unless HasAttachment is set.
  if (form.HasAttachment) must.push_back(AttachmentQuery(form));

  if (!form.DateStart.empty() || !form.DateEnd.empty()) {
    auto range = QueryEpochDateRange(form.DateStart, form.DateEnd, form.Timezone, kDateField);
    if (!range) return Fail(range.error());
    must.push_back(std::move(*range));
  }

  Query query = Query::Boolean(std::move(must), std::move(should));
  if (options.debug) logger::Debug("[FTS] Query: \n{}\nerror=<nil>", logger::Esc{query.String()});
  return query;
}

// Errors in the form, such as a bad date, reach the caller unchanged. A failing search is logged
// and replaced by a general error.
Result<SearchResultMessages> SearchMessages(const SearchFunc& search, std::string_view owner,
                                            forms::SearchForm& form, const SearchOptions& options) {
  auto query = ParseSearchForm(owner, form, options);
  if (!query) return Fail(query.error());
  SearchRequest request = NewestFirst(std::move(*query), form.Page, form.Limit);
  // Replaces the descending order that NewestFirst has set.
  request.sort_descending = !form.SortByDateAsc;
  request.include_locations = true;
  auto out = MessageList(search, request, form.Page, form.Limit, options);
  if (!out) {
    logger::Warn("[FTS] Failed in searching messages: error={}",
                 logger::Esc{out.error().message()});
    return Fail(std::string(kInternalServerError));
  }
  return out;
}

Result<std::uint64_t> CountMatchedMessages(const SearchFunc& search, std::string_view owner,
                                           forms::SearchForm& form, const SearchOptions& options) {
  auto query = ParseSearchForm(owner, form, options);
  if (!query) return Fail(query.error());
  SearchRequest request;
  request.query = std::move(*query);
  // The total does not depend on the page size, so one hit is enough.
  request.size = 1;
  auto found = RunSearch(search, request, options);
  if (!found) return Fail(found.error());
  return found->total;
}

Result<std::vector<std::string>> MatchedHUIDs(const SearchFunc& search, std::string_view owner,
                                              forms::SearchForm& form,
                                              const SearchOptions& options) {
  auto query = ParseSearchForm(owner, form, options);
  if (!query) return Fail(query.error());
  SearchRequest request;
  request.query = std::move(*query);
  // Takes the matches in one go, oldest first; Page and Limit of the form play no part.
  request.size = std::numeric_limits<std::size_t>::max();
  request.sort_field = std::string(kDateField);
  request.sort_descending = false;
  request.compute_scores = false;
  auto found = RunSearch(search, request, options);
  if (!found) return Fail(found.error());
  std::vector<std::string> huids;
  huids.reserve(found->hits.size());
  // The document identifier is the HUID, so no stored field is needed.
  for (auto& hit : found->hits) huids.push_back(std::move(hit.id));
  return huids;
}

// An empty owner lists the messages of everyone, so a caller acting for one user must pass that
// user. Search errors are returned as they are, without a log entry.
Result<SearchResultMessages> LatestMessages(const SearchFunc& search, std::string_view owner,
                                            std::int64_t page, std::int64_t limit,
                                            const SearchOptions& options) {
  Query query = owner.empty() ? Query::MatchAll() : OwnerQuery(owner);
  return MessageList(search, NewestFirst(std::move(query), page, limit), page, limit, options);
}

// limit comes before page here, the reverse of LatestMessages. Both have the same type, so swapped
// arguments would still compile.
Result<SearchResultMessages> LatestMessagesInDomain(const SearchFunc& search,
                                                    std::string_view domain, std::int64_t limit,
                                                    std::int64_t page,
                                                    const SearchOptions& options) {
  if (domain.empty()) return Fail(std::string(kInvalidEmailDomain));
  auto out =
      MessageList(search, NewestFirst(DomainQuery(domain), page, limit), page, limit, options);
  if (!out) {
    logger::Warn("[FTS] Failed in searching messages in domain: domain={}, error={}",
                 logger::Esc{domain}, logger::Esc{out.error().message()});
    return Fail(std::string(kInternalServerError));
  }
  return out;
}

// Takes limit before page, like LatestMessagesInDomain. No owner clause is added; the address
// alone decides.
Result<SearchResultMessages> SearchMessagesWithParticipant(const SearchFunc& search,
                                                           std::string_view address,
                                                           std::int64_t limit, std::int64_t page,
                                                           const SearchOptions& options) {
  SearchRequest request = NewestFirst(ExactParticipantQuery(address), page, limit);
  request.include_locations = true;
  auto out = MessageList(search, request, page, limit, options);
  if (!out) {
    logger::Warn("[FTS] Failed in searching messages of participant: address={}, error={}",
                 logger::Esc{address}, logger::Esc{out.error().message()});
    return Fail(std::string(kInternalServerError));
  }
  return out;
}

// huid picks the document, and keyword and owner must match it too when given. If one does not,
// the error is the same as for an unknown huid or a failed search, so callers cannot tell these
// cases apart.
Result<SearchResultMessageBriefInfo> GetMessageBriefInfo(const SearchFunc& search,
                                                         std::string_view huid,
                                                         std::string_view owner,
                                                         std::string_view keyword,
                                                         const SearchOptions& options) {
  std::vector<Query> all = {Query::DocIDs({std::string(huid)})};
  if (!keyword.empty()) all.push_back(KeywordToQuery(keyword));
  if (!owner.empty()) all.push_back(OwnerQuery(owner));
  SearchRequest request;
  request.query = Query::Conjunction(std::move(all));
  request.size = 1;
  request.include_locations = true;
  request.compute_scores = false;
  auto found = SearchRecords(search, request, BriefInfoFields(), options);
  if (!found) {
    logger::Warn("[FTS] Failed in searching message: huid={}, error={}", logger::Esc{huid},
                 logger::Esc{found.error().message()});
    return Fail(std::string(kInvalidEmail));
  }
  if (found->records.empty()) return Fail(std::string(kInvalidEmail));
  return std::move(found->records.front());
}

// Fetches the stored fields and keeps those under "Headers.", with the prefix cut off:
// "Headers.Subject" becomes "Subject".
Result<MessageHeaders> GetMessageHeaders(const SearchFunc& search, std::string_view huid,
                                         const SearchOptions& options) {
  SearchRequest request;
  request.query = Query::DocIDs({std::string(huid)});
  request.size = 1;
  request.fields = {"*"};
  request.compute_scores = false;
  auto found = RunSearch(search, request, options);
  if (!found) {
    logger::Warn("[FTS] Failed in searching message: huid={}, error={}", logger::Esc{huid},
                 logger::Esc{found.error().message()});
    return Fail(std::string(kInternalServerError));
  }
  // An unknown huid is no search error; it simply gives no hit.
  if (found->hits.size() != 1) return Fail(std::string(kInvalidEmail));
  constexpr std::string_view kPrefix = "Headers.";
  MessageHeaders headers;
  for (const auto& [path, value] : found->hits.front().fields.items()) {
    // The length test skips a path equal to the prefix, which would leave an empty name.
    if (path.size() > kPrefix.size() && path.starts_with(kPrefix)) {
      headers.emplace(path.substr(kPrefix.size()), value);
    }
  }
  return headers;
}

// The search finds the message that holds the attachment. Its stored lists cover all attachments
// of that message, so the loop then looks for the position of auid and takes the other values from
// there.
Result<SearchResultAttachment> GetAttachmentInfo(const SearchFunc& search, std::string_view huid,
                                                 AUID auid, std::string_view owner,
                                                 const SearchOptions& options) {
  const std::string auid_text = auid.String();
  std::vector<Query> all = {ExactTerm("Metadata.HUID", huid),
                            ExactTerm("Attachments.AUID", auid_text)};
  if (!owner.empty()) all.push_back(OwnerQuery(owner));
  SearchRequest request;
  request.query = Query::Conjunction(std::move(all));
  request.size = 1;
  request.compute_scores = false;
  auto found = SearchRecords(search, request, AttachmentFields(), options);
  if (!found) return Fail(found.error());
  if (found->records.empty()) return Fail(std::string(kInvalidAUID));
  const ResultAttachment& a = found->records.front();
  // Guards against lists shorter than AUID. With AUID [a, b] and Name [x.txt], b is at index 1 and
  // gets an empty name.
  auto at = [](const std::vector<std::string>& list, std::size_t i) {
    return i < list.size() ? list[i] : std::string();
  };
  for (std::size_t i = 0; i < a.AUID.size(); ++i) {
    if (a.AUID[i] != auid_text) continue;
    return SearchResultAttachment{a.AUID[i], at(a.Name, i), at(a.MainContentType, i),
                                  at(a.SubContentType, i)};
  }
  return Fail(std::string(kInvalidAUID));
}

// Keeps those of huids that owner sent or received. The result follows the order of the hits, not
// that of huids, so compare by value and not by position.
Result<std::vector<std::string>> FilterOwnedHUIDs(const SearchFunc& search, std::string_view owner,
                                                  const std::vector<std::string>& huids,
                                                  const SearchOptions& options) {
  if (owner.empty() || huids.empty()) return std::vector<std::string>{};
  SearchRequest request;
  request.query = Query::Conjunction({OwnerQuery(owner), Query::DocIDs(huids)});
  // An identifier names one document, so this size leaves room for every match.
  request.size = huids.size();
  request.fields = {"Metadata.HUID"};
  auto found = RunSearch(search, request, options);
  if (!found) return Fail(found.error());
  std::vector<std::string> out;
  for (const Hit& hit : found->hits) {
    auto it = hit.fields.find("Metadata.HUID");
    // A hit without a textual HUID is left out and does not fail the call.
    if (it != hit.fields.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

Result<bool> IsParticipant(const SearchFunc& search, std::string_view owner, std::string_view huid,
                           const SearchOptions& options) {
  // Without an owner the answer is no. Dropping the owner clause instead would say yes for any
  // existing message.
  if (owner.empty()) return false;
  SearchRequest request;
  request.query = Query::Conjunction({ExactTerm("Metadata.HUID", huid), OwnerQuery(owner)});
  // More than 1, so that several documents with the same HUID show up as several hits and the
  // answer is false.
  request.size = 10;
  auto found = RunSearch(search, request, options);
  if (!found) return Fail(found.error());
  return found->hits.size() == 1;
}

// Passes the request and the result through unchanged, errors included; with debug set it logs
// both.
Result<SearchResult> RunSearch(const SearchFunc& search, const SearchRequest& request,
                               const SearchOptions& options) {
  const bool debug = options.debug;
  if (debug) {
    logger::Debug(
        "[FTS] Search request: query={}, from={}, size={}, sort={}{}, fields=[{}], "
        "locations={}, scores={}",
        logger::Esc{request.query.String()}, request.from, request.size,
        request.sort_field.empty() ? "score" : request.sort_field,
        request.sort_descending ? " desc" : " asc", fmt::join(request.fields, ","),
        request.include_locations, request.compute_scores);
  }
  auto found = search(request);
  if (debug) {
    if (!found) {
      logger::Debug("[FTS] Search result: error={}", logger::Esc{found.error().message()});
    } else {
      std::vector<std::string_view> ids;
      for (const Hit& hit : found->hits) ids.push_back(hit.id);
      logger::Debug("[FTS] Search result: total={}, hits=[{}]", found->total,
                    logger::Esc{fmt::format("{}", fmt::join(ids, ","))});
    }
  }
  return found;
}

namespace detail {

// Takes a string or the first element of an array, so ["a", "b"] gives "a". An empty array counts
// as no value: the result is true and out keeps what it held. Other types, null included, give
// false.
bool ReadStored(const nlohmann::json& value, std::string& out) {
  const nlohmann::json* v = &value;
  if (v->is_array()) {
    if (v->empty()) return true;
    v = &v->front();
  }
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Follows the same array rules as the string overload. A float loses its fraction: 1024.9 gives
// 1024.
bool ReadStored(const nlohmann::json& value, std::int64_t& out) {
  const nlohmann::json* v = &value;
  if (v->is_array()) {
    if (v->empty()) return true;
    v = &v->front();
  }
  if (v->is_number_integer()) {
    // is_number_integer also holds for unsigned values. Those above the signed maximum would turn
    // negative when converted, so they are refused.
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    out = v->get<std::int64_t>();
    return true;
  }
  if (v->is_number_float()) {
    // The negated test also refuses NaN, for which both comparisons are false. The limits lie
    // slightly inside the 64-bit range, which ends near 9.22e18.
    const double d = v->get<double>();
    // Outside this range the conversion would be undefined.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return false;
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

bool ReadStored(const nlohmann::json& value, bool& out) {
  const nlohmann::json* v = &value;
  if (v->is_array()) {
    if (v->empty()) return true;
    v = &v->front();
  }
  // Numbers and text are not converted: 1 and "true" are both refused.
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// A lone value is read as a list of one. Values are appended to out, and those read before a bad
// element stay there when the result is false, so use out only after true.
template <typename E>
bool ReadList(const nlohmann::json& value, std::vector<E>& out) {
  if (!value.is_array()) {
    E e{};
    if (!ReadStored(value, e)) return false;
    out.push_back(std::move(e));
    return true;
  }
  for (const auto& v : value) {
    // The single-value overloads accept arrays themselves, so without this check [["a", "b"]]
    // would be read as "a" and an inner [] as an empty element.
    if (v.is_array()) return false;
    E e{};
    if (!ReadStored(v, e)) return false;
    out.push_back(std::move(e));
  }
  return true;
}

// Lists share the name ReadStored with single values, so the type of the target alone selects the
// reader.
bool ReadStored(const nlohmann::json& value, std::vector<std::string>& out) {
  return ReadList(value, out);
}

bool ReadStored(const nlohmann::json& value, std::vector<std::int64_t>& out) {
  return ReadList(value, out);
}

// Logs the identifier and the path but not the stored value, which may be message content.
void WarnUndecodable(const Hit& hit, std::string_view path) {
  logger::Warn("[FTS] Skipping search hit: id={}, error=cannot decode {}", logger::Esc{hit.id},
               path);
}

}  // namespace detail

}  // namespace korvid::fts::index
