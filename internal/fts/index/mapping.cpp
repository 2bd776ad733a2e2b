/*
 * Turns a JSON e-mail into a Xapian document and holds the path table that decides how each value
 * is indexed. BuildDocument drives the work: it checks the input, flattens it to dotted paths,
 * asks Field how to treat each path, then feeds terms and value slots to Xapian while StoredWriter
 * builds the stored JSON in the same pass. The flattened form holds pointers into the caller's
 * JSON, so that JSON must stay alive and unchanged meanwhile. The path table and its lookup index
 * are built once and shared by all mappings, which differ only in their analyzers.
 */
#include "internal/fts/index/mapping.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "corekit/emailutils/emailutils.h"
#include "corekit/strings.h"
#include "internal/fts/analysis/text.h"

namespace korvid::fts::index {
namespace {

using json = nlohmann::json;

// Fields with terms pass a prefix and leave the slot at BAD_VALUENO; number fields pass an empty
// prefix and a slot, since they produce no terms.
FieldSpec Named(std::string path, FieldKind kind, std::string prefix,
                Xapian::valueno slot = Xapian::BAD_VALUENO) {
  return FieldSpec{std::move(path), kind, std::move(prefix), slot, false};
}

// Short prefixes keep terms small; each ends in ':' and holds no other ':'.
const std::vector<FieldSpec>& BuildMappedFields() {
  using enum FieldKind;
  // Prefixes and slots must be unique within the table. Slots 0 to 5 are used here and slot 10 is
  // kIDSlot, so a new number field needs another one. A JSON true under a kKeyword path such as
  // Metadata.IsInbound is indexed through ScalarText as "true", while under a kBoolean path such
  // as Metadata.HasThread it becomes "T".
  static const std::vector<FieldSpec> fields = {
      Named("ID", kKeyword, "XID:"),
      Named("Body", kText, "XB:"),
      Named("MappingVersion", kNumber, "", 0),
      Named("Headers.From", kText, "XHF:"),
      Named("Headers.To", kText, "XHT:"),
      Named("Headers.Cc", kText, "XHC:"),
      Named("Headers.Subject", kText, "XHS:"),
      Named("Headers.Return-Path", kText, "XHRP:"),
      Named("Headers.Delivered-To", kText, "XHDT:"),
      Named("Headers.Reply-To", kText, "XHRT:"),
      Named("Headers.Received", kText, "XHR:"),
      Named("Headers.X-Mailer", kText, "XHXM:"),
      Named("Headers.X-Spam-Flag", kText, "XHXSF:"),
      Named("Headers.X-Spam-Status", kText, "XHXSS:"),
      Named("Headers.X-Spam-Score", kNumber, "", 1),
      Named("Attachments.AUID", kKeyword, "XAA:"),
      Named("Attachments.MainContentType", kKeyword, "XAM:"),
      Named("Attachments.SubContentType", kKeyword, "XAS:"),
      Named("Attachments.Name", kText, "XAN:"),
      Named("Attachments.Size", kNumber, "", 2),
      Named("Metadata.HUID", kKeyword, "XMH:"),
      Named("Metadata.MessageIDHash", kKeyword, "XMMI:"),
      Named("Metadata.InReplyToMessageIDHash", kKeyword, "XMIR:"),
      Named("Metadata.FromEmail", kKeyword, "XMFE:"),
      Named("Metadata.FromDomain", kKeyword, "XMFD:"),
      Named("Metadata.ReferenceMessageIDHashes", kKeyword, "XMRF:"),
      Named("Metadata.Recipients", kKeyword, "XMR:"),
      Named("Metadata.RecipientDomains", kKeyword, "XMRD:"),
      Named("Metadata.IsInbound", kKeyword, "XMII:"),
      Named("Metadata.IsOutbound", kKeyword, "XMIO:"),
      Named("Metadata.IsBulk", kKeyword, "XMIB:"),
      Named("Metadata.Size", kNumber, "", 3),
      Named("Metadata.CreatedAt", kNumber, "", 4),
      Named("Metadata.DateEpoch", kNumber, "", 5),
      Named("Metadata.HasAttachment", kBoolean, "XMHA:"),
      Named("Metadata.HasThread", kBoolean, "XMHT:"),
      Named("Metadata.AttachmentNames", kText, "XMAN:"),
  };
  return fields;
}

// The pointers stay valid because the vector behind them is static and const, so its elements
// never move. std::less<> lets Field look up a string_view without building a std::string.
const std::map<std::string, const FieldSpec*, std::less<>>& FieldIndex() {
  static const auto index = [] {
    std::map<std::string, const FieldSpec*, std::less<>> m;
    for (const FieldSpec& f : BuildMappedFields()) m.emplace(f.path, &f);
    return m;
  }();
  return index;
}

// Zero padding gives 16 digits for every value, so hashed prefixes and terms have a predictable
// length.
std::string Hex64(std::uint64_t v) { return fmt::format("{:016x}", v); }

// The prefix of a dynamic path: "XD." + the path with '%' and ':' escaped + ':'; a long path
// is replaced by its hash after a 0xFF byte.
std::string DynamicPrefix(std::string_view path) {
  // '%' is escaped as well as ':' so that two paths cannot meet: "a:b" becomes "a%3Ab", while a
  // literal "a%3Ab" becomes "a%253Ab".
  std::string escaped;
  for (char c : path) {
    if (c == '%') {
      escaped += "%25";
    } else if (c == ':') {
      escaped += "%3A";
    } else {
      escaped += c;
    }
  }
  // The limit applies to the escaped form, but the hash is taken from the raw path. A dynamic
  // prefix is thus at most 3 + 64 + 1 = 68 bytes, or 21 when hashed, which leaves ample room for
  // the term within kMaxTermBytes.
  if (escaped.size() > 64) escaped = "\xff" + Hex64(emailutils::XXHashString(path));
  return "XD." + escaped + ":";
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Walks the tree depth first and gathers scalars by path. For
// {"Attachments":[{"Name":"a"},{"Name":"b"}]}, "Attachments.Name" gets the values a and b with
// list set, and "Attachments" gets an entry without values. in_list is passed down so that a
// scalar inside an object inside an array still counts as a list value.
void FlattenInto(const json& v, const std::string& path, bool in_list, FlatDoc* out) {
  switch (v.type()) {
    case json::value_t::object:
      for (const auto& [key, child] : v.items()) {
        // A root key is taken as is, without a leading dot, which is why a key already written
        // "Headers.Subject" lands on the same path as the nested form.
        FlattenInto(child, path.empty() ? key : path + "." + key, in_list, out);
      }
      return;
    case json::value_t::array: {
      // The entry is made before the elements are visited, so an empty array leaves one too;
      // Flatten removes it. Nested arrays share the path: [[1,2],[3]] yields 1, 2, 3.
      FlatField& f = (*out)[path];
      f.list = true;
      for (const json& element : v) FlattenInto(element, path, true, out);
      return;
    }
    case json::value_t::null:
    case json::value_t::discarded:
    case json::value_t::binary:
      return;
    default: {
      FlatField& f = (*out)[path];
      f.values.push_back(&v);
      // Once set, the flag stays set, so a list of one element is still stored as an array.
      f.list = f.list || in_list;
      return;
    }
  }
}

// Adds the terms of one field value to a document, under the field's prefix and after the
// positions of the values before it. The term is built in one buffer that keeps the prefix.
class PostingSink final : public analysis::TokenSink {
 public:
  // The sink keeps views and pointers only: the prefix, document, counter and buffer must outlive
  // it, and the prefix must not point into the buffer, which is overwritten here. Passing the same
  // buffer for each value reuses its allocation.
  PostingSink(std::string_view prefix, Xapian::termpos base, Xapian::Document* doc,
              Xapian::termpos* last, std::string* buffer)
      : prefix_(prefix), base_(base), doc_(doc), last_(last), term_(*buffer) {
    term_.assign(prefix);
  }
  void Add(std::string_view term, std::size_t, std::size_t, std::uint32_t position) override {
    const Xapian::termpos pos = base_ + position;
    if (prefix_.size() + term.size() <= kMaxTermBytes) {
      // Cutting back to the prefix drops the previous term, so only the new text is copied. The
      // long-term branch goes through MakeTerm and leaves the buffer alone.
      term_.resize(prefix_.size());
      term_.append(term);
      doc_->add_posting(term_, pos);
    } else {
      doc_->add_posting(MakeTerm(prefix_, term), pos);
    }
    *last_ = std::max(*last_, pos);
  }

 private:
  std::string_view prefix_;
  Xapian::termpos base_;
  Xapian::Document* doc_;
  Xapian::termpos* last_;
  std::string& term_;
};

// Writes the stored JSON of a document straight from its flattened values: the bytes of
// StoredFields(...).dump() with invalid UTF-8 replaced, without first copying every value
// (the whole body among them) into a new JSON tree. Paths must come in FlatDoc order, which
// is the order of a JSON object's keys.
class StoredWriter {
 public:
  StoredWriter() { out_.push_back('{'); }

  void Add(const std::string& path, const FlatField& field) {
    // The version goes in just before the first path that sorts after it, for example between
    // "Headers.To" and "Metadata.Size". The caller must not pass "MappingVersion" itself, or the
    // key would appear twice.
    if (!version_written_ && path > kVersionKey) WriteVersion();
    Key(path);
    // This choice between array and single value must stay the same as in StoredFields. The single
    // case needs at least one value, which Flatten guarantees.
    if (field.list || field.values.size() > 1) {
      out_.push_back('[');
      for (std::size_t i = 0; i < field.values.size(); ++i) {
        if (i > 0) out_.push_back(',');
        Value(*field.values[i]);
      }
      out_.push_back(']');
    } else {
      Value(*field.values.front());
    }
  }

  // Gives the buffer away, so the writer is finished after this call. With no paths added the
  // result is just the version member.
  std::string Finish() {
    if (!version_written_) WriteVersion();
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  static constexpr std::string_view kVersionKey = "MappingVersion";

  void Key(const std::string& key) {
    // A size of 1 means that only the opening brace has been written, so the first key gets no
    // comma.
    if (out_.size() > 1) out_.push_back(',');
    String(key);
    out_.push_back(':');
  }
  void Value(const json& v) {
    if (v.is_string()) {
      String(v.get_ref<const std::string&>());
    } else {
      out_.append(v.dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }
  // A string as nlohmann's serializer writes it without ensure_ascii: '"', '\' and control
  // characters escaped, everything else as is. Ill-formed UTF-8, which it replaces by U+FFFD
  // its own way, is left to it.
  void String(const std::string& s) {
    if (!analysis::IsWellFormedUtf8(s)) {
      out_.append(json(s).dump(-1, ' ', false, json::error_handler_t::replace));
      return;
    }
    out_.push_back('"');
    // run marks the start of the bytes not yet copied. For a"b, the quote at index 1 flushes "a",
    // sets run to 2 and writes the escape; the append after the loop then copies "b".
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // The cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and be
      // taken for control characters.
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s, run, i - run);
      run = i + 1;
      switch (c) {
        case '"':
          out_.append("\\\"");
          break;
        case '\\':
          out_.append("\\\\");
          break;
        case '\b':
          out_.append("\\b");
          break;
        case '\t':
          out_.append("\\t");
          break;
        case '\n':
          out_.append("\\n");
          break;
        case '\f':
          out_.append("\\f");
          break;
        case '\r':
          out_.append("\\r");
          break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(esc, sizeof esc);
        }
      }
    }
    out_.append(s, run, s.size() - run);
    out_.push_back('"');
  }
  void WriteVersion() {
    Key(std::string(kVersionKey));
    Value(json(kMappingVersion));
    version_written_ = true;
  }

  std::string out_;
  bool version_written_ = false;
};

}  // namespace

const std::vector<FieldSpec>& MappedFields() { return BuildMappedFields(); }

std::string MakeTerm(std::string_view prefix, std::string_view text) {
  if (prefix.size() + text.size() <= kMaxTermBytes) {
    std::string term;
    term.reserve(prefix.size() + text.size());
    term.append(prefix).append(text);
    return term;
  }
  // The hash covers the whole text, so long texts that share a head still get different terms,
  // barring a hash collision.
  const std::string hash = Hex64(emailutils::XXHashString(text));
  // With the prefix "XB:" this gives 245 - 3 - 1 - 16 = 225 bytes of text. The prefix must not
  // exceed 228 bytes, or the unsigned subtraction wraps. text[head] below is in range because the
  // text is longer than 245 minus the prefix.
  std::size_t head = kMaxTermBytes - prefix.size() - 1 - hash.size();
  // Back up to a character boundary so the head stays valid UTF-8.
  while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
  std::string term(prefix);
  term.append(text.substr(0, head)).append("\xff").append(hash);
  return term;
}

std::string ScalarText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Unsigned must be tested first, because is_number_integer is also true for unsigned values;
  // read as int64, 18446744073709551615 would come out as -1.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return fmt::format("{}", value.get<double>());
  return {};
}

// Gives nullopt for anything that is not one finite number, and BuildDocument then leaves the slot
// unset.
std::optional<double> ScalarNumber(const json& value) {
  if (value.is_number()) {
    const double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  const std::string_view text = strings::Trim(s, strings::kBlanks);
  if (text.empty()) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole trimmed text must be consumed, so "5 MB" is refused, as is "1e999" for being out of
  // range. from_chars accepts "inf" and "nan", hence the isfinite test.
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

// Strings must match exactly, so "True" or "1" gives nullopt. BuildDocument then adds no term,
// though the value is still stored.
std::optional<bool> ScalarBool(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s == "true" || s == "T") return true;
    if (s == "false" || s == "F") return false;
  }
  return std::nullopt;
}

// No entry of the result is without values; BuildDocument, StoredWriter and StoredFields rely on
// this when they call values.front().
FlatDoc Flatten(const json& doc) {
  FlatDoc out;
  FlattenInto(doc, "", false, &out);
  // Lists that held only objects leave an empty entry at their own path.
  std::erase_if(out, [](const auto& kv) { return kv.second.values.empty(); });
  return out;
}

std::optional<FieldSpec> IndexMapping::Field(std::string_view path) const {
  const auto& index = FieldIndex();
  // Named paths are tried first, so "Metadata.HUID" is found before the rule below drops other
  // "Metadata." keys. "Headers.Foo" falls through to a dynamic field, and so does "MetadataX", as
  // it lacks the dot. The caller gets a copy, which BuildDocument may alter without touching the
  // shared table.
  if (auto it = index.find(path); it != index.end()) return *it->second;
  // Messages' metadata and attachments have a fixed shape; any other key there is dropped.
  if (path.empty() || path == "Metadata" || path == "Attachments" || path == "Headers" ||
      StartsWith(path, "Metadata.") || StartsWith(path, "Attachments.")) {
    return std::nullopt;
  }
  // Dynamic fields are text unless their values say otherwise (see BuildDocument). A boolean
  // one shares the prefix: its terms "T" and "F" are upper case, which no text term is.
  return FieldSpec{std::string(path), FieldKind::kText, DynamicPrefix(path), Xapian::BAD_VALUENO,
                   true};
}

// Every kind other than kKeyword gets the text analyzer, so the result means something only for
// keyword and text fields.
const analysis::Analyzer& IndexMapping::AnalyzerOf(const FieldSpec& field) const {
  return field.kind == FieldKind::kKeyword ? *keyword_analyzer_ : *text_analyzer_;
}

std::vector<analysis::Token> IndexMapping::Analyze(const FieldSpec& field,
                                                   std::string_view text) const {
  return AnalyzerOf(field).Analyze(text);
}

Status IndexMapping::CheckDocument(std::string_view id, const json& doc) {
  // The identifier term is built without MakeTerm and so is never shortened: "Q" plus the id must
  // fit, which allows 1 to 244 bytes.
  if (id.empty() || id.size() > kMaxTermBytes - kIDTermPrefix.size()) {
    return Fail("invalid document id: {}", id);
  }
  if (!doc.is_object()) return Fail("document is not an object: {}", id);
  return Ok();
}

Result<Xapian::Document> IndexMapping::BuildDocument(std::string_view id, const json& doc) const {
  if (auto s = CheckDocument(id, doc); !s) return Fail(s.error());
  const FlatDoc flat = Flatten(doc);
  try {
    Xapian::Document xdoc;
    // A boolean term adds nothing to the document length, so the identifier does not affect
    // ranking.
    xdoc.add_boolean_term(std::string(kIDTermPrefix) + std::string(id));
    xdoc.add_value(kIDSlot, std::string(id));
    std::string term;
    StoredWriter stored;
    for (const auto& [path, field] : flat) {
      std::optional<FieldSpec> mapped = Field(path);
      if (!mapped) continue;
      // Values are stored even when they yield no term or slot below. The input's own
      // MappingVersion is left out because StoredWriter supplies the current one.
      if (path != "MappingVersion") stored.Add(path, field);
      // The first value decides for the whole list: in [true, "x"] the "x" gives no term, while in
      // ["x", true] the true is indexed as the text "true". A 5 under "Headers.X-Count" becomes
      // the term "XD.Headers.X-Count:5".
      if (mapped->dynamic) {
        // A dynamic field takes its kind from its first value.
        const json& first = *field.values.front();
        if (first.is_boolean()) {
          mapped->kind = FieldKind::kBoolean;
        } else if (first.is_number()) {
          // Dynamic numbers have no value slot: they are kept as their text.
          mapped->kind = FieldKind::kKeyword;
        }
      }
      Xapian::termpos base = 0;
      Xapian::termpos last = 0;
      for (const json* v : field.values) {
        switch (mapped->kind) {
          case FieldKind::kKeyword:
          case FieldKind::kText: {
            PostingSink sink(mapped->prefix, base, &xdoc, &last, &term);
            if (v->is_string()) {
              AnalyzerOf(*mapped).AnalyzeInto(v->get_ref<const std::string&>(), sink);
            } else {
              // The temporary string lives until the end of this statement, so the analyzer may
              // read it throughout the call.
              AnalyzerOf(*mapped).AnalyzeInto(ScalarText(*v), sink);
            }
            break;
          }
          case FieldKind::kNumber:
            // A slot holds one value: the first number of a list.
            if (auto d = ScalarNumber(*v); d && base == 0 && mapped->slot != Xapian::BAD_VALUENO) {
              xdoc.add_value(mapped->slot, Xapian::sortable_serialise(*d));
            }
            break;
          case FieldKind::kBoolean:
            if (auto b = ScalarBool(*v)) xdoc.add_boolean_term(mapped->prefix + (*b ? "T" : "F"));
            break;
        }
        // If the highest position so far is 7, the next value starts from base 107 and its token
        // at position 1 lands on 108. Setting last to base makes a value without tokens still move
        // the next one on by the gap.
        base = last + kListPositionGap;
        last = base;
      }
    }
    // This must follow the loop: a MappingVersion in the input is a number field on the same slot,
    // and add_value replaces what was there.
    xdoc.add_value(kMappingVersionSlot, Xapian::sortable_serialise(kMappingVersion));
    xdoc.set_data(stored.Finish());
    return xdoc;
  } catch (const Xapian::Error& e) {
    return Fail("failed in building document {}: {}", id, e.get_description());
  } catch (const std::exception& e) {
    return Fail("failed in building document {}: {}", id, e.what());
  }
}

// Builds the same content as StoredWriter but as a JSON tree, copying each value; a change to what
// is stored must be made in both. Setting the version last does not affect its place, as JSON
// object keys are kept sorted.
json StoredFields(const IndexMapping& mapping, const FlatDoc& flat) {
  json out = json::object();
  for (const auto& [path, field] : flat) {
    if (!mapping.Field(path) || path == "MappingVersion") continue;
    if (field.list || field.values.size() > 1) {
      json list = json::array();
      for (const json* v : field.values) list.push_back(*v);
      out[path] = std::move(list);
    } else {
      out[path] = *field.values.front();
    }
  }
  out["MappingVersion"] = kMappingVersion;
  return out;
}

std::string IndexMapping::ToJSON() const {
  return json{{"version", kMappingVersion}, {"default_analyzer", default_analyzer_}}.dump();
}

Result<IndexMapping> IndexMapping::FromJSON(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which the next test turns
  // into a failure.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("default_analyzer") ||
      !j["default_analyzer"].is_string()) {
    return Fail("invalid index mapping: {}", text);
  }
  // Only the analyzer name is read back; the analyzers are looked up anew and the stored version
  // is not compared with kMappingVersion here.
  return IndexMappingForEmail(j["default_analyzer"].get<std::string>());
}

// Both analyzers are obtained before the mapping is filled, so a failure never yields a half-built
// one. The mapping keeps plain pointers and does not own the analyzers, which must outlive it and
// its copies.
Result<IndexMapping> IndexMappingForEmail(std::string_view analyzer) {
  auto text = analysis::GetAnalyzer(analyzer);
  if (!text) return Fail(text.error());
  auto keyword = analysis::GetAnalyzer("keyword");
  if (!keyword) return Fail(keyword.error());
  IndexMapping m;
  m.default_analyzer_ = std::string(analyzer);
  m.text_analyzer_ = *text;
  m.keyword_analyzer_ = *keyword;
  return m;
}

}  // namespace korvid::fts::index
