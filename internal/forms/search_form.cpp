/*
 * Converts a search form to and from JSON by walking a single table of keys and members, which
 * also supplies the list of keys. Writing leaves out zero values and reading starts from a default
 * form, so a missing key and a zero value mean the same in both directions. Text is parsed first
 * and then handed to the object reader; bad input comes back as a failed Result.
 */
#include "internal/forms/search_form.h"

#include <utility>

namespace korvid::forms {
namespace {

using json = nlohmann::json;

// One row per field: its JSON key and where it lives in the form. Keeps ToJSON and FromJSON
// in step.
template <typename F>
void ForEachField(F&& f, SearchForm& form) {
  f("keyword", form.Keyword);
  f("match_type", form.MatchType);
  f("sort_by_date_asc", form.SortByDateAsc);
  f("limit", form.Limit);
  f("page", form.Page);
  f("sender", form.Sender);
  f("recipient", form.Recipient);
  f("has_attachment", form.HasAttachment);
  f("has_att_excel", form.HasAttachmentExcel);
  f("has_att_word", form.HasAttachmentWord);
  f("has_att_pdf", form.HasAttachmentPDF);
  f("has_att_image", form.HasAttachmentImage);
  f("has_att_txt", form.HasAttachmentTxt);
  f("has_att_archive", form.HasAttachmentArchive);
  f("date_start", form.DateStart);
  f("date_end", form.DateEnd);
  f("timezone", form.Timezone);
}

// The overload follows the field's type, so a field of another type needs its own IsZero and
// TypeFits.
bool IsZero(const std::string& v) { return v.empty(); }
bool IsZero(bool v) { return !v; }
bool IsZero(std::int64_t v) { return v == 0; }

// The second argument only selects the overload. For an integer field, 1.5 and "20" are both
// refused.
bool TypeFits(const json& v, const std::string&) { return v.is_string(); }
bool TypeFits(const json& v, bool) { return v.is_boolean(); }
bool TypeFits(const json& v, std::int64_t) { return v.is_number_integer(); }

}  // namespace

bool SearchForm::IsValid() const {
  return !Keyword.empty() || !Sender.empty() || !Recipient.empty() || !DateStart.empty() ||
         !DateEnd.empty() || HasAttachment;
}

void SearchForm::ResetInternalAttrs() {
  SortByDateAsc = false;
  Limit = 0;
  Page = 0;
}

json SearchForm::ToJSON() const {
  json j = json::object();
  // ForEachField takes a mutable form, which a const method cannot give it from *this.
  SearchForm copy = *this;
  ForEachField(
      [&j](const char* key, const auto& value) {
        if (!IsZero(value)) j[key] = value;
      },
      copy);
  return j;
}

std::vector<std::string_view> SearchForm::Keys() {
  std::vector<std::string_view> keys;
  SearchForm form;
  ForEachField([&keys](const char* key, const auto&) { keys.emplace_back(key); }, form);
  return keys;
}

std::string SearchForm::JSON() const { return ToJSON().dump(); }

Result<SearchForm> SearchForm::FromJSON(const json& j) {
  if (!j.is_object()) return Fail("invalid search form: not a JSON object");
  SearchForm form;
  std::string bad;
  ForEachField(
      [&](const char* key, auto& field) {
        auto it = j.find(key);
        // A null counts as missing. After the first bad field the rest are skipped, so the error
        // names the first one in table order.
        if (it == j.end() || it->is_null() || !bad.empty()) return;
        if (!TypeFits(*it, field)) {
          bad = key;
          return;
        }
        // decltype(field) is a reference type here, so the reference is stripped to name the value
        // type to read.
        field = it->template get<std::remove_reference_t<decltype(field)>>();
      },
      form);
  if (!bad.empty()) return Fail("invalid search form: wrong type for \"{}\"", bad);
  return form;
}

Result<SearchForm> SearchForm::FromJSONText(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("invalid search form: not valid JSON");
  return FromJSON(j);
}

}  // namespace korvid::forms
