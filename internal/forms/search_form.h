// SearchForm: the criteria of one message search, as the search page fills them in and as they
// are stored and exchanged as JSON (saved searches, exports, the command line).
//
// A plain value; not safe for concurrent mutation.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"

namespace korvid::forms {

// MatchType value that asks for a phrase search; any other value is a keyword search.
inline constexpr std::string_view kMatchTypePhrase = "phrase";

struct SearchForm {
  std::string Keyword;
  std::string MatchType;
  bool SortByDateAsc = false;
  std::int64_t Limit = 0;
  std::int64_t Page = 0;
  std::string Sender;
  std::string Recipient;
  bool HasAttachment = false;
  bool HasAttachmentExcel = false;
  bool HasAttachmentWord = false;
  bool HasAttachmentPDF = false;
  bool HasAttachmentImage = false;
  bool HasAttachmentTxt = false;
  bool HasAttachmentArchive = false;
  std::string DateStart;  // "YYYY-MM-DD HH:MM" in Timezone
  std::string DateEnd;    // same form
  std::string Timezone;   // never taken from the HTML form

  // True when the form asks for at least one filter.
  bool IsValid() const;

  // Clears the sort order and paging, leaving only the criteria.
  void ResetInternalAttrs();

  // The form as a JSON object; keys whose value is empty, zero or false are left out.
  nlohmann::json ToJSON() const;
  // ToJSON() as compact text.
  std::string JSON() const;

  // Every key ToJSON() may write and FromJSON() reads, in the form's order.
  static std::vector<std::string_view> Keys();

  // Reads a JSON object with the keys of ToJSON(); missing keys keep their zero value and
  // unknown keys are ignored. A value of the wrong type fails with "invalid search form: ...".
  static Result<SearchForm> FromJSON(const nlohmann::json& j);
  // Parses `text` as JSON, then as FromJSON().
  static Result<SearchForm> FromJSONText(std::string_view text);

  friend bool operator==(const SearchForm&, const SearchForm&) = default;
};

}  // namespace korvid::forms
