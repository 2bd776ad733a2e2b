// Queries over the fields of an e-mail index, independent of any open database.
//
// A Query names fields by their dotted paths (see mapping.h) and is turned into a Xapian query
// when it runs, against the reader that runs it: that is where the mapping's analyzers give
// match and phrase queries their terms and where wildcards are expanded over the field's
// terms. Keyword, boolean and identifier queries become terms directly, never through Xapian's
// QueryParser, so that case and punctuation in a value survive unchanged.
//
// A Query is a plain value: copy it, keep it, run it on any index from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvid::fts::index {

class Query {
 public:
  enum class Kind {
    kMatchAll,
    kMatchNone,
    kMatch,         // field, text: analysed; any of the terms
    kPhrase,        // field, text: analysed; the terms next to each other, in order
    kWildcard,      // field, text: a pattern over the field's terms, '*' any run, '?' one char
    kTerm,          // field, text: exactly this term (keyword fields: the whole value)
    kBool,          // field, boolean
    kDocIDs,        // the documents with these identifiers
    kNumericRange,  // field, optional lower and upper bounds
    kConjunction,   // all children
    kDisjunction,   // at least one child
    kBoolean,       // all of `must`, at least one of `should` when any, none of `must_not`
  };

  // Every document / no document.
  static Query MatchAll();
  static Query MatchNone();

  // `text` analysed as `field` is; a document matches when it holds any of the terms. With
  // `analyzer` set, that analyzer ("keyword", "standard", ...) is used instead of the
  // field's own. A text without terms matches nothing.
  static Query Match(std::string field, std::string text, std::string analyzer = {});

  // `text` analysed as `field` is; its terms must stand in order at their relative positions
  // (words the analyzer dropped leave their gap). One term is a plain term query.
  static Query Phrase(std::string field, std::string text);

  // `pattern` with '*' (any run of characters) and '?' (one character) matched against the
  // terms of `field` as they are stored (lower case for text fields, as given for keyword
  // fields). A leading wildcard ("*.txt") is allowed: the field's whole vocabulary is scanned.
  static Query Wildcard(std::string field, std::string pattern);

  // The single term `term` of `field`, not analysed.
  static Query Term(std::string field, std::string term);

  // A boolean field holding `value`.
  static Query Bool(std::string field, bool value);

  // Documents whose identifiers are among `ids`.
  static Query DocIDs(std::vector<std::string> ids);

  // A number field in range. Missing bounds are open; by default the lower bound is inclusive
  // and the upper exclusive.
  static Query NumericRange(std::string field, std::optional<double> min, std::optional<double> max,
                            bool min_inclusive = true, bool max_inclusive = false);

  static Query Conjunction(std::vector<Query> children);
  static Query Disjunction(std::vector<Query> children);
  static Query Boolean(std::vector<Query> must, std::vector<Query> should,
                       std::vector<Query> must_not = {});

  Kind kind() const { return kind_; }
  const std::string& field() const { return field_; }
  const std::string& text() const { return text_; }
  const std::string& analyzer() const { return analyzer_; }
  bool bool_value() const { return bool_value_; }
  const std::vector<std::string>& ids() const { return ids_; }
  const std::optional<double>& min() const { return min_; }
  const std::optional<double>& max() const { return max_; }
  bool min_inclusive() const { return min_inclusive_; }
  bool max_inclusive() const { return max_inclusive_; }
  // Children of conjunctions and disjunctions; `must` of boolean queries.
  const std::vector<Query>& children() const { return children_; }
  const std::vector<Query>& should() const { return should_; }
  const std::vector<Query>& must_not() const { return must_not_; }

  // A readable dump for debug logs, e.g. +Headers.Subject:match("hello") (..|..).
  std::string String() const;

 private:
  explicit Query(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string field_;
  std::string text_;
  std::string analyzer_;
  bool bool_value_ = false;
  std::vector<std::string> ids_;
  std::optional<double> min_;
  std::optional<double> max_;
  bool min_inclusive_ = true;
  bool max_inclusive_ = false;
  std::vector<Query> children_;
  std::vector<Query> should_;
  std::vector<Query> must_not_;
};

}  // namespace korvid::fts::index
