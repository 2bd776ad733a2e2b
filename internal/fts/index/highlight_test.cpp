// Marking located words in stored values, and rendering marked values as HTML.
#include "internal/fts/index/highlight.h"

#include <gtest/gtest.h>

namespace korvid::fts::index {
namespace {

using json = nlohmann::json;

// Neither mark occurs in a test value, so each one seen in a result was put there by the call
// under test.
const Marks kMarks{"[[", "]]"};

// Word number and term are fixed because the cases vary just the byte range and the element index.
Location Loc(std::size_t start, std::size_t end, std::size_t array_position = 0) {
  return Location{start, end, 1, array_position, ""};
}

TEST(FormatHighlightTest, WalksLocationsInOrder) {
  struct Case {
    const char* name;
    std::string value;
    std::vector<Location> locations;
    // No value means a single text; a number picks the list element whose locations apply.
    std::optional<std::size_t> element;
    std::string want;
  };
  // In the multibyte case ü, ß and ö take two bytes each, so "Grüße " fills bytes 0 to 7, "aus "
  // ends before 12, and "Köln" runs from 12 up to 17. In the case that stops the walk, 4 to 9
  // passes the 7 bytes of the value, so the usable 4 to 7 after it stays unmarked.
  const Case cases[] = {
      {"one word",
       "Quarterly budget review",
       {Loc(10, 16)},
       std::nullopt,
       "Quarterly [[budget]] review"},
      {"unordered, at both ends",
       "ab cd ef",
       {Loc(6, 8), Loc(0, 2)},
       std::nullopt,
       "[[ab]] cd [[ef]]"},
      {"overlap skipped", "abcdef", {Loc(0, 4), Loc(2, 6)}, std::nullopt, "[[abcd]]ef"},
      {"beyond the end stops the walk",
       "abc def",
       {Loc(0, 3), Loc(4, 9), Loc(4, 7)},
       std::nullopt,
       "[[abc]] def"},
      {"end before start skipped", "abc def", {Loc(3, 1), Loc(4, 7)}, std::nullopt, "abc [[def]]"},
      {"single text ignores array positions",
       "abc def",
       {Loc(4, 7, 3)},
       std::nullopt,
       "abc [[def]]"},
      {"list element takes its own locations",
       "abc def",
       {Loc(0, 3, 0), Loc(4, 7, 1)},
       1,
       "abc [[def]]"},
      {"no locations", "abc", {}, std::nullopt, "abc"},
      {"multibyte text, byte offsets",
       "Grüße aus Köln",
       {Loc(12, 17)},
       std::nullopt,
       "Grüße aus [[Köln]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatHighlight(c.value, c.locations, c.element, kMarks), c.want) << c.name;
  }
}

TEST(HighlightResultFieldsTest, TextsAndListElementsUpToTheFirstNonText) {
  std::vector<Hit> hits(1);
  // The reference stays valid because the vector is not resized after this.
  Hit& hit = hits[0];
  hit.fields = json{{"Headers.Subject", "Lunch plans"},
                    {"Attachments.Name", json::array({"plan.txt", "lunch.txt", 7, "lunch.doc"})},
                    {"Body", "not located"}};
  hit.locations["Headers.Subject"] = {Loc(0, 5)};
  // Element 3 has a usable location too, but the number at index 2 ends the walk through the list,
  // so "lunch.doc" is expected back unmarked.
  hit.locations["Attachments.Name"] = {Loc(0, 5, 1), Loc(0, 5, 3)};
  hit.locations["Headers.To"] = {Loc(0, 1)};  // no stored value asked for: left out
  HighlightResultFields(hits, kMarks);
  EXPECT_EQ(hit.fields["Headers.Subject"], "[[Lunch]] plans");
  EXPECT_EQ(hit.fields["Attachments.Name"],
            json::array({"plan.txt", "[[lunch]].txt", 7, "lunch.doc"}));
  EXPECT_EQ(hit.fields["Body"], "not located");
  // Asking with contains() matters: operator[] on a mutable JSON object would insert the missing
  // key as null.
  EXPECT_FALSE(hit.fields.contains("Headers.To"));
}

TEST(HighlightedHTMLTest, EscapesEverythingButTheMarks) {
  const Marks marks{"korvid-search-highlight-AbC123xyZ0-mark",
                    "korvid-search-highlight-Q9w8E7r6T5-endmark"};
  const std::string& b = marks.before;
  const std::string& a = marks.after;
  struct Case {
    std::string value;
    std::string want;
  };
  // The text around the marks is expected in escaped form, quotes as numeric entities, while a
  // complete pair of marks turns into one mark element.
  const Case cases[] = {
      {"<script>alert(1)</script> " + b + "budget" + a,
       "&lt;script&gt;alert(1)&lt;/script&gt; <mark>budget</mark>"},
      {b + "<b>" + a + " & \"'", "<mark>&lt;b&gt;</mark> &amp; &#34;&#39;"},
      {"x " + b + "one" + a + " " + b + "two" + a, "x <mark>one</mark> <mark>two</mark>"},
      // A mark without its partner is text, and so is a closing mark before any opening one.
      {b + "dangling", b + "dangling"},
      {a + "x" + b, a + "x" + b},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(HighlightedHTML(c.value, marks), c.want) << c.value;

  // Marks that need escaping themselves still pair up; empty marks only escape.
  EXPECT_EQ(HighlightedHTML("<<a>>", Marks{"<<", ">>"}), "<mark>a</mark>");
  EXPECT_EQ(HighlightedHTML("<a>", Marks{}), "&lt;a&gt;");
}

}  // namespace
}  // namespace korvid::fts::index
