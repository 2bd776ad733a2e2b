#include "internal/fts/index/search.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "corekit/timeutils/timeutils.h"
#include "internal/fts/index/instance.h"

namespace korvid::fts::index {
namespace {

using json = nlohmann::json;

constexpr std::string_view kDateField = "Metadata.DateEpoch";

// The stored fields a ResultMessage is read from.
const std::vector<std::string>& ResultMessageFields() {
  static const std::vector<std::string> fields = {
      "Metadata.HUID",      "Headers.Subject",        "Headers.From",
      "Headers.To",         "Metadata.Size",          "Metadata.DateEpoch",
      "Metadata.HasThread", "Metadata.HasAttachment", "Metadata.MessageIDHash"};
  return fields;
}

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

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The attachment clause of a form with HasAttachment set.
Query AttachmentQuery(const forms::SearchForm& form) {
  // Main type -> sub types, in the order main types were first seen.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& f : AttachmentTypeFlags()) {
    if (!(form.*f.flag)) continue;
    for (std::string_view type : f.types) {
      auto slash = type.find('/');
      std::string main(type.substr(0, slash));
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.first == main; });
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
    any.push_back(Query::Conjunction({std::move(main_q), Query::Disjunction(std::move(sub_qs))}));
  }
  if (form.HasAttachmentTxt) any.push_back(QueryMatch("Attachments.Name", "*.txt"));
  if (any.empty()) return Query::Bool("Metadata.HasAttachment", true);
  return Query::Boolean({}, std::move(any));
}

// A stored value read as one text: a text, or the first text of a list.
std::string TextOf(const json& fields, const char* path) {
  auto it = fields.find(path);
  if (it == fields.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array() && !it->empty() && it->front().is_string()) {
    return it->front().get<std::string>();
  }
  return {};
}

std::int64_t IntOf(const json& fields, const char* path) {
  auto it = fields.find(path);
  if (it == fields.end()) return 0;
  const json& v = it->is_array() && !it->empty() ? it->front() : *it;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  return 0;
}

bool BoolOf(const json& fields, const char* path) {
  auto it = fields.find(path);
  if (it == fields.end()) return false;
  const json& v = it->is_array() && !it->empty() ? it->front() : *it;
  return v.is_boolean() && v.get<bool>();
}

// Reads one hit into a record; fails when the hit carries no message identifier.
Result<ResultMessage> ToResultMessage(const Hit& hit) {
  ResultMessage m;
  m.HUID = TextOf(hit.fields, "Metadata.HUID");
  if (m.HUID.empty()) return Fail("no Metadata.HUID text");
  m.Subject = TextOf(hit.fields, "Headers.Subject");
  m.From = TextOf(hit.fields, "Headers.From");
  m.To = TextOf(hit.fields, "Headers.To");
  m.Size = IntOf(hit.fields, "Metadata.Size");
  m.DateEpoch = IntOf(hit.fields, "Metadata.DateEpoch");
  m.HasThread = BoolOf(hit.fields, "Metadata.HasThread");
  m.HasAttachment = BoolOf(hit.fields, "Metadata.HasAttachment");
  m.MessageIDHash = TextOf(hit.fields, "Metadata.MessageIDHash");
  return m;
}

}  // namespace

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
  json messages = json::array();
  for (const auto& m : r.Messages) messages.push_back(ToJSON(m));
  return json{{"Total", r.Total}, {"Page", r.Page}, {"Limit", r.Limit}, {"Messages", messages}};
}

SearchFunc SearcherOf(Instance& instance) {
  return [&instance](const SearchRequest& r) { return instance.Search(r); };
}

SearchFunc SearcherOf(EmailIndex& index) {
  return [&index](const SearchRequest& r) { return index.Search(r); };
}

bool IsMatchAllValue(std::string_view value) {
  return value == "*" || value == "*?" || value == "?*";
}

Query QueryMatch(std::string_view field, std::string_view value) {
  if (IsMatchAllValue(value)) return Query::MatchAll();
  if (value.find_first_of("*?") != std::string_view::npos) {
    return Query::Wildcard(std::string(field), AsciiLower(value));
  }
  return Query::Match(std::string(field), std::string(value));
}

Query KeywordToQuery(std::string_view keyword) {
  if (IsMatchAllValue(keyword)) return Query::MatchAll();
  std::vector<Query> any;
  for (std::string_view field : kKeywordFields) any.push_back(QueryMatch(field, keyword));
  return Query::Disjunction(std::move(any));
}

Query OwnerQuery(std::string_view owner) {
  return Query::Disjunction({Query::Term("Metadata.FromEmail", std::string(owner)),
                             Query::Term("Metadata.Recipients", std::string(owner))});
}

Result<Query> QueryEpochDateRange(std::string_view start, std::string_view end,
                                  std::string_view zone, std::string_view field) {
  std::int64_t s = 0;
  std::int64_t e = 0;
  if (!start.empty()) {
    auto v = timeutils::YMDHMToUTCEpoch(start, zone);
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
  if (s > 0) min = static_cast<double>(s);
  if (e > 0) max = static_cast<double>(e);
  if (!min && !max) return Fail(std::string(kInvalidDateRange));
  return Query::NumericRange(std::string(field), min, max, true, false);
}

Result<Query> ParseSearchForm(std::string_view owner, forms::SearchForm& form) {
  std::vector<Query> must;
  std::vector<Query> should;
  if (!owner.empty()) must.push_back(OwnerQuery(owner));

  form.Keyword = TrimSpace(form.Keyword);
  if (!form.Keyword.empty()) {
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

  if (!form.Sender.empty()) {
    must.push_back(QueryMatch(
        emailutils::IsEmail(form.Sender) ? "Metadata.FromEmail" : "Headers.From", form.Sender));
  }

  if (!form.Recipient.empty()) {
    if (emailutils::IsEmail(form.Recipient)) {
      should.push_back(QueryMatch("Metadata.Recipients", form.Recipient));
    } else {
      for (std::string_view field : {"Headers.To", "Headers.Cc", "Headers.Bcc"}) {
        should.push_back(QueryMatch(field, form.Recipient));
      }
    }
  }

  if (form.HasAttachment) must.push_back(AttachmentQuery(form));

  if (!form.DateStart.empty() || !form.DateEnd.empty()) {
    auto range = QueryEpochDateRange(form.DateStart, form.DateEnd, form.Timezone, kDateField);
    if (!range) return Fail(range.error());
    must.push_back(std::move(*range));
  }

  return Query::Boolean(std::move(must), std::move(should));
}

Result<SearchResultMessages> SearchMessages(const SearchFunc& search, std::string_view owner,
                                            forms::SearchForm& form) {
  auto query = ParseSearchForm(owner, form);
  if (!query) return Fail(query.error());

  const std::uint64_t page = form.Page > 1 ? static_cast<std::uint64_t>(form.Page) : 1;
  const std::uint64_t limit = form.Limit > 0 ? static_cast<std::uint64_t>(form.Limit) : 0;
  SearchRequest request;
  request.query = std::move(*query);
  // A page beyond what size_t can address has no hits; saturate instead of wrapping around.
  const std::uint64_t max = std::numeric_limits<std::size_t>::max();
  request.from = limit != 0 && page - 1 > max / limit ? max : (page - 1) * limit;
  request.size = limit;
  request.sort_field = std::string(kDateField);
  request.sort_descending = !form.SortByDateAsc;
  request.fields = ResultMessageFields();
  request.compute_scores = false;

  auto found = search(request);
  if (!found) {
    logger::Warn("[FTS] Failed in searching messages: error={}",
                 logger::Esc{found.error().message()});
    return Fail(std::string(kInternalServerError));
  }

  SearchResultMessages out;
  out.Total = found->total;
  out.Page = form.Page;
  out.Limit = form.Limit;
  for (const Hit& hit : found->hits) {
    auto m = ToResultMessage(hit);
    if (!m) {
      logger::Warn("[FTS] Skipping search hit: id={}, error={}", logger::Esc{hit.id},
                   logger::Esc{m.error().message()});
      continue;
    }
    out.Messages.push_back(std::move(*m));
  }
  return out;
}

}  // namespace korvid::fts::index
