/*
 * Plays the browser's part for the search page: it turns a search form into a URL-encoded string
 * and reads the hit count back from the returned HTML. SearchPageFields chooses the name and value
 * pairs, FormEncode joins them in the order given, and ResultListTotal scans the reply for the
 * count. The functions share no state, and the HTML is searched as plain text without building a
 * document tree.
 */
#include "bench/web_form.h"

#include <charconv>

namespace korvid::bench {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void Encode(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Without the unsigned cast a byte above 0x7F could turn negative and index outside kHex. Byte
    // 0xC3 becomes "%C3", and a space becomes "%20", not "+".
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of attribute `name` inside the tag text `tag`, quoted with " or '.
std::optional<std::string_view> Attribute(std::string_view tag, std::string_view name) {
  for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    // A whole attribute name: preceded by white space, followed by "=" and a quote.
    if (at == 0 || !IsSpace(tag[at - 1])) continue;
    std::size_t v = at + name.size();
    if (v + 1 >= tag.size() || tag[v] != '=' || (tag[v + 1] != '"' && tag[v + 1] != '\'')) {
      continue;
    }
    const char quote = tag[v + 1];
    v += 2;
    const std::size_t end = tag.find(quote, v);
    if (end == std::string_view::npos) return std::nullopt;
    return tag.substr(v, end - v);
  }
  return std::nullopt;
}

}  // namespace

std::string FormEncode(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    Encode(name, out);
    out += '=';
    Encode(value, out);
  }
  return out;
}

Fields SearchPageFields(const forms::SearchForm& form) {
  Fields out;
  // Empty texts and unticked boxes are left out altogether, the way a browser omits unticked
  // boxes.
  auto text = [&](const char* name, const std::string& value) {
    if (!value.empty()) out.emplace_back(name, value);
  };
  auto box = [&](const char* name, bool on) {
    if (on) out.emplace_back(name, "true");
  };
  // A whole day is sent as the date picker sends it.
  auto date = [&](const char* name, const std::string& value, std::string_view day_time) {
    // With " 00:00" as the day time, "2024-03-01 00:00" is sent as "2024-03-01", while "2024-03-01
    // 08:30" goes out in full.
    if (value.size() == 16 && value.ends_with(day_time)) {
      out.emplace_back(name, value.substr(0, 10));
    } else {
      text(name, value);
    }
  };
  text("keyword", form.Keyword);
  // Sent in every case; a match type other than phrase, even an empty one, goes out as "any".
  out.emplace_back("match_type", form.MatchType == forms::kMatchTypePhrase ? "phrase" : "any");
  text("sender", form.Sender);
  text("recipient", form.Recipient);
  date("date_start", form.DateStart, " 00:00");
  date("date_end", form.DateEnd, " 23:59");
  box("has_attachment", form.HasAttachment);
  box("has_att_word", form.HasAttachmentWord);
  box("has_att_excel", form.HasAttachmentExcel);
  box("has_att_pdf", form.HasAttachmentPDF);
  box("has_att_image", form.HasAttachmentImage);
  box("has_att_txt", form.HasAttachmentTxt);
  box("has_att_archive", form.HasAttachmentArchive);
  box("sort_by_date_asc", form.SortByDateAsc);
  if (form.Limit > 0) out.emplace_back("limit", std::to_string(form.Limit));
  if (form.Page > 0) out.emplace_back("page", std::to_string(form.Page));
  return out;
}

std::optional<std::uint64_t> ResultListTotal(std::string_view html) {
  for (std::size_t at = html.find("result-list"); at != std::string_view::npos;
       at = html.find("result-list", at + 1)) {
    const std::size_t open = html.rfind('<', at);
    const std::size_t close = html.find('>', at);
    if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
    const std::string_view tag = html.substr(open, close - open);
    if (tag.find('>') != std::string_view::npos) continue;  // not inside one tag
    // The text may also stand in a class or a longer id, so the search goes on until an id equals
    // it exactly.
    if (Attribute(tag, "id") != "result-list") continue;
    const auto total = Attribute(tag, "data-total");
    if (!total || total->empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(total->data(), total->data() + total->size(), n);
    // The whole value must be a number that fits 64 bits: "1,234" stops at the comma and gives no
    // total.
    if (ec != std::errc() || end != total->data() + total->size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace korvid::bench
