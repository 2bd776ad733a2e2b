/*
 * Builds Query values through the static factories and renders them as text for logs. Each factory
 * sets the kind and just the members that kind uses; the rest keep their defaults, so readers must
 * look at the kind first. String() walks the tree of children recursively, with Join and Quote
 * doing the formatting.
 */
#include "internal/fts/index/query.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace korvid::fts::index {
namespace {

// Escapes quotes and control characters as JSON does. The replace handler puts U+FFFD in place of
// invalid UTF-8, where the default handler would throw, so logging a query cannot fail on odd
// input bytes.
std::string Quote(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Join(const std::vector<Query>& qs, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < qs.size(); ++i) {
    if (i > 0) out += sep;
    out += qs[i].String();
  }
  return out;
}

}  // namespace

Query Query::MatchAll() { return Query(Kind::kMatchAll); }
Query Query::MatchNone() { return Query(Kind::kMatchNone); }

Query Query::Match(std::string field, std::string text, std::string analyzer) {
  Query q(Kind::kMatch);
  q.field_ = std::move(field);
  q.text_ = std::move(text);
  q.analyzer_ = std::move(analyzer);
  return q;
}

Query Query::Phrase(std::string field, std::string text) {
  Query q(Kind::kPhrase);
  q.field_ = std::move(field);
  q.text_ = std::move(text);
  return q;
}

Query Query::Wildcard(std::string field, std::string pattern) {
  Query q(Kind::kWildcard);
  q.field_ = std::move(field);
  // The pattern shares text_ with the other text kinds; only the kind tells them apart.
  q.text_ = std::move(pattern);
  return q;
}

Query Query::Term(std::string field, std::string term) {
  Query q(Kind::kTerm);
  q.field_ = std::move(field);
  q.text_ = std::move(term);
  return q;
}

Query Query::Bool(std::string field, bool value) {
  Query q(Kind::kBool);
  q.field_ = std::move(field);
  q.bool_value_ = value;
  return q;
}

Query Query::DocIDs(std::vector<std::string> ids) {
  Query q(Kind::kDocIDs);
  q.ids_ = std::move(ids);
  return q;
}

Query Query::NumericRange(std::string field, std::optional<double> min, std::optional<double> max,
                          bool min_inclusive, bool max_inclusive) {
  Query q(Kind::kNumericRange);
  q.field_ = std::move(field);
  q.min_ = min;
  q.max_ = max;
  q.min_inclusive_ = min_inclusive;
  q.max_inclusive_ = max_inclusive;
  return q;
}

Query Query::Conjunction(std::vector<Query> children) {
  Query q(Kind::kConjunction);
  q.children_ = std::move(children);
  return q;
}

Query Query::Disjunction(std::vector<Query> children) {
  Query q(Kind::kDisjunction);
  q.children_ = std::move(children);
  return q;
}

Query Query::Boolean(std::vector<Query> must, std::vector<Query> should,
                     std::vector<Query> must_not) {
  Query q(Kind::kBoolean);
  // The must clauses live in children_, so code that walks children() also sees them.
  q.children_ = std::move(must);
  q.should_ = std::move(should);
  q.must_not_ = std::move(must_not);
  return q;
}

std::string Query::String() const {
  // No default label, so a compiler can warn when a new kind lacks a case.
  switch (kind_) {
    case Kind::kMatchAll:
      return "*";
    case Kind::kMatchNone:
      return "<none>";
    case Kind::kMatch:
      return fmt::format("{}:match({}{})", field_, Quote(text_),
                         analyzer_.empty() ? "" : ", " + analyzer_);
    case Kind::kPhrase:
      return fmt::format("{}:phrase({})", field_, Quote(text_));
    case Kind::kWildcard:
      return fmt::format("{}:wildcard({})", field_, Quote(text_));
    case Kind::kTerm:
      return fmt::format("{}:term({})", field_, Quote(text_));
    case Kind::kBool:
      return fmt::format("{}:{}", field_, bool_value_);
    case Kind::kDocIDs: {
      std::string out = "ids(";
      for (std::size_t i = 0; i < ids_.size(); ++i) out += (i ? " " : "") + Quote(ids_[i]);
      return out + ")";
    }
    case Kind::kNumericRange:
      // A missing bound prints as nothing: min 5 and max 10 with the default flags give
      // field:[5..10), without min it is field:[..10).
      return fmt::format("{}:{}{}..{}{}", field_, min_inclusive_ ? "[" : "(",
                         min_ ? fmt::format("{}", *min_) : "", max_ ? fmt::format("{}", *max_) : "",
                         max_inclusive_ ? "]" : ")");
    case Kind::kConjunction:
      return "(" + Join(children_, " AND ") + ")";
    case Kind::kDisjunction:
      return "(" + Join(children_, " OR ") + ")";
    case Kind::kBoolean: {
      // Each part adds a trailing space, and the last one is removed at the end. The size check
      // keeps the opening parenthesis when all three lists are empty, which gives "()".
      std::string out = "(";
      for (const Query& q : children_) out += "+" + q.String() + " ";
      if (!should_.empty()) out += "(" + Join(should_, " | ") + ") ";
      for (const Query& q : must_not_) out += "-" + q.String() + " ";
      if (out.size() > 1) out.pop_back();
      return out + ")";
    }
  }
  // Reached only if kind_ holds none of the enumerators.
  return {};
}

}  // namespace korvid::fts::index
