// The index mapping of e-mail documents: how every field path is indexed and stored in Xapian.
//
// A document is a JSON object (see internal/parser/fts_doc.h). Its values are addressed by
// dotted paths ("Headers.Subject", "Metadata.HUID", "Attachments.Name"); a document whose
// top-level keys are already dotted paths is read exactly like the nested form, because both
// flatten to the same paths. Each path has one of four kinds:
//
//   keyword  the whole value is one term (case kept), stored with positions
//   text     the value is cut by the index's default analyzer, terms with positions
//   number   the value goes into a value slot (sortable_serialise) for ranges and sorting
//   boolean  one term, "T" or "F"
//
// Every kind has its own term prefix ending in ':' (so no prefix is the beginning of another
// field's term). Paths the mapping does not name are "dynamic" at the root and under
// "Headers" (indexed as text with the default analyzer, or as number/boolean by their JSON
// type) and ignored under "Metadata" and "Attachments". Every indexed field is also stored:
// the document data is a JSON object of path to value, which searches hand back.
//
// The identifier of a document is the unique boolean term "Q" + DocID.
//
// An IndexMapping is immutable after it is built; share it freely between threads.
#pragma once

#include <xapian.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/fts/analysis/analysis.h"

namespace korvid::fts::index {

// Every document indexed now carries this MappingVersion. Raise it whenever the terms an index
// holds for a document change (field mapping, analyzers, stop-word lists): an index of an older
// version is then drained into a new one, so its documents are indexed again.
//   1  first mapping
//   2  stop-word lists of every language narrowed to function words
inline constexpr std::int64_t kMappingVersion = 2;

// Xapian refuses terms longer than this many bytes (prefix included).
inline constexpr std::size_t kMaxTermBytes = 245;

// The prefix of the document identifier term.
inline constexpr std::string_view kIDTermPrefix = "Q";

// Positions of successive elements of a list value lie this far apart, so that a phrase never
// spans two elements.
inline constexpr Xapian::termpos kListPositionGap = 100;

// The value slot of MappingVersion.
inline constexpr Xapian::valueno kMappingVersionSlot = 0;
// The value slot holding the document identifier, so that hits need not read term lists.
inline constexpr Xapian::valueno kIDSlot = 10;

enum class FieldKind { kKeyword, kText, kNumber, kBoolean };

// How one path is indexed.
struct FieldSpec {
  std::string path;
  FieldKind kind = FieldKind::kText;
  std::string prefix;                          // term prefix (keyword, text, boolean)
  Xapian::valueno slot = Xapian::BAD_VALUENO;  // value slot (number fields named by the mapping)
  bool dynamic = false;                        // not named by the mapping
};

// The values found under one path of a document, in document order.
struct FlatField {
  std::vector<const nlohmann::json*> values;  // strings, numbers or booleans
  bool list = false;                          // came from a JSON array: stored as an array
};

// Path -> values. Points into the JSON it was made from, which must outlive it.
using FlatDoc = std::map<std::string, FlatField>;

class IndexMapping {
 public:
  // Analyzer name of text fields (the language's analyzer).
  const std::string& default_analyzer() const { return default_analyzer_; }

  // How `path` is indexed; nullopt when it is not indexed (or stored) at all.
  std::optional<FieldSpec> Field(std::string_view path) const;

  // The analyzer of a keyword or text field.
  const analysis::Analyzer& AnalyzerOf(const FieldSpec& field) const;

  // The terms of `text` in field `field` (keyword and text fields), in token order.
  std::vector<analysis::Token> Analyze(const FieldSpec& field, std::string_view text) const;

  // Builds the Xapian document of `doc` under identifier `id` (MappingVersion is added).
  // Fails as CheckDocument does, or when building throws.
  Result<Xapian::Document> BuildDocument(std::string_view id, const nlohmann::json& doc) const;

  // The checks BuildDocument makes before it builds anything: fails with "document is not an
  // object: <id>" or "invalid document id: <id>".
  static Status CheckDocument(std::string_view id, const nlohmann::json& doc);

  // The persistent description kept in the index's metadata, and back.
  std::string ToJSON() const;
  static Result<IndexMapping> FromJSON(std::string_view json);

 private:
  friend Result<IndexMapping> IndexMappingForEmail(std::string_view analyzer);
  IndexMapping() = default;

  std::string default_analyzer_;
  const analysis::Analyzer* text_analyzer_ = nullptr;
  const analysis::Analyzer* keyword_analyzer_ = nullptr;
};

// The mapping of e-mail documents with `analyzer` for text fields. Fails when the analyzer is
// unknown or its resources cannot be loaded.
Result<IndexMapping> IndexMappingForEmail(std::string_view analyzer);

// The fields the mapping names, in a fixed order.
const std::vector<FieldSpec>& MappedFields();

// `prefix` + `text`, the form in which a term is kept. A term over kMaxTermBytes keeps the head
// of `text` (cut at a character boundary) followed by 0xFF and a hash of the whole text; 0xFF
// never occurs in UTF-8, so such a term cannot equal a real one.
std::string MakeTerm(std::string_view prefix, std::string_view text);

// The text form of a scalar value as keyword and text fields see it: a string as is, a
// boolean as "true"/"false", a number in its shortest decimal form.
std::string ScalarText(const nlohmann::json& value);

// The numeric form of a value for number fields: a number, or a string holding one.
std::optional<double> ScalarNumber(const nlohmann::json& value);

// The boolean form of a value for boolean fields: a boolean, or "true"/"false".
std::optional<bool> ScalarBool(const nlohmann::json& value);

// Flattens `doc` (an object) into its dotted paths. Arrays of objects contribute one value
// per element under each of the objects' paths; null values are skipped.
FlatDoc Flatten(const nlohmann::json& doc);

// The stored JSON of a document: every indexed path of `flat` with its value (an array when
// the path came from a list or holds more than one value), plus MappingVersion.
nlohmann::json StoredFields(const IndexMapping& mapping, const FlatDoc& flat);

}  // namespace korvid::fts::index
