/*
 * Checks the encoder, the form-to-fields mapping and the total reader against literal inputs, with
 * no server or index involved. Encoded text is compared as a whole string and fields as a whole
 * ordered list, so an extra, missing or reordered field fails just as a wrong value does. Totals
 * are compared as optionals, which keeps a list announcing 0 results apart from a fragment with no
 * readable total.
 */
#include "bench/web_form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvid::bench {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(FormEncode, EscapesEverythingButUnreservedBytes) {
  // Inside a value, & and = must be escaped, or "a&b=c+d %" would end at "a" and "b" would become
  // a field of its own. A bare + would be read back as a space, hence %2B.
  EXPECT_EQ(FormEncode({{"keyword", "a&b=c+d %"}, {"page", "2"}}),
            "keyword=a%26b%3Dc%2Bd%20%25&page=2");
  // Escaping works byte by byte: ö is two bytes in UTF-8, C3 and B6, and so gives two escapes.
  EXPECT_EQ(FormEncode({{"recipient", "Jörg Müller"}}), "recipient=J%C3%B6rg%20M%C3%BCller");
  EXPECT_EQ(FormEncode({{"keyword", "*.pdf"}, {"x", "-._~"}}), "keyword=%2A.pdf&x=-._~");
  // An empty value keeps its name and "="; leaving out empty criteria is up to SearchPageFields.
  EXPECT_EQ(FormEncode({{"empty", ""}}), "empty=");
  EXPECT_EQ(FormEncode({}), "");
}

TEST(SearchPageFields, EveryCriterionBecomesThePagesField) {
  forms::SearchForm f;
  f.Keyword = "budget review";
  f.MatchType = "phrase";
  f.Sender = "anna.meyer@example.com";
  f.Recipient = "Lena";
  f.DateStart = "2021-03-01 00:00";
  f.DateEnd = "2021-04-01 23:59";
  // Set to show that it leaves no trace: ElementsAre accepts no pair beyond those listed.
  f.Timezone = "Europe/Berlin";
  f.HasAttachment = f.HasAttachmentWord = f.HasAttachmentExcel = f.HasAttachmentPDF =
      f.HasAttachmentImage = f.HasAttachmentTxt = f.HasAttachmentArchive = true;
  f.SortByDateAsc = true;
  f.Limit = 50;
  f.Page = 3;
  EXPECT_THAT(SearchPageFields(f),
              ElementsAre(Pair("keyword", "budget review"), Pair("match_type", "phrase"),
                          Pair("sender", "anna.meyer@example.com"), Pair("recipient", "Lena"),
                          Pair("date_start", "2021-03-01"), Pair("date_end", "2021-04-01"),
                          Pair("has_attachment", "true"), Pair("has_att_word", "true"),
                          Pair("has_att_excel", "true"), Pair("has_att_pdf", "true"),
                          Pair("has_att_image", "true"), Pair("has_att_txt", "true"),
                          Pair("has_att_archive", "true"), Pair("sort_by_date_asc", "true"),
                          Pair("limit", "50"), Pair("page", "3")));
}

TEST(SearchPageFields, OnlyWholeDaysAreSentAsBareDays) {
  struct Case {
    const char *start, *end, *want_start, *want_end;
  };
  const Case cases[] = {
      {"2021-03-01 00:00", "2021-03-31 23:59", "2021-03-01", "2021-03-31"},
      // A day's end as a start, its start as an end, or any other minute: sent whole, since
      // the page would read a bare day as the other end of that day.
      {"2021-03-01 23:59", "2021-03-31 00:00", "2021-03-01 23:59", "2021-03-31 00:00"},
      {"2021-03-01 08:15", "2021-03-31 17:45", "2021-03-01 08:15", "2021-03-31 17:45"},
      {"2021-03-01", "2021-03-31", "2021-03-01", "2021-03-31"},
  };
  for (const Case& c : cases) {
    // A fresh form for each row, with no match type set, which is why "any" heads each expected
    // list.
    forms::SearchForm f;
    f.DateStart = c.start;
    f.DateEnd = c.end;
    EXPECT_THAT(SearchPageFields(f),
                ElementsAre(Pair("match_type", "any"), Pair("date_start", c.want_start),
                            Pair("date_end", c.want_end)))
        << c.start << " .. " << c.end;
  }
}

TEST(SearchPageFields, UnsetCriteriaAreLeftOutAndAnyIsTheDefaultMatch) {
  forms::SearchForm f;
  f.HasAttachmentPDF = false;
  f.Limit = 0;
  f.Page = -1;
  EXPECT_THAT(SearchPageFields(f), ElementsAre(Pair("match_type", "any")));
  // The same form goes on, so its limit of 0 and page of -1 must still be left out here.
  f.Keyword = "*";
  f.MatchType = "something else";
  EXPECT_THAT(SearchPageFields(f), ElementsAre(Pair("keyword", "*"), Pair("match_type", "any")));
}

TEST(ResultListTotal, ReadsTheResultListsOwnAttribute) {
  struct Case {
    const char* html;
    std::optional<std::uint64_t> want;
  };
  // Quote style, attribute order and line breaks must not matter, but the id must match whole:
  // "result-list-head" is passed over and the later 6 is found. A damaged number gives nothing,
  // not its leading digits: "12a" is not 12.
  const Case cases[] = {
      {R"(<div id="result-list" data-total="1234"><tr>..</tr></div>)", 1234},
      {R"(<div class="x" data-total='0'
            id='result-list'>)",
       0},
      {R"(<section><div
  id="result-list"
  data-total="7">)",
       7},
      // Another element's total, the id in text, a look-alike attribute: not the list's.
      {R"(<div id="pager" data-total="9"></div><p>result-list</p>)", std::nullopt},
      {R"(<div data-id="result-list" data-total="5">)", std::nullopt},
      {R"(<div id="result-list-head" data-total="5"><div id="result-list" data-total="6">)", 6},
      {R"(<div id="result-list" data-totals="5">)", std::nullopt},
      // No total or a damaged one.
      {R"(<div id="result-list">)", std::nullopt},
      {R"(<div id="result-list" data-total="">)", std::nullopt},
      {R"(<div id="result-list" data-total="12a">)", std::nullopt},
      {R"(<div id="result-list" data-total="-1">)", std::nullopt},
      {R"(<div id="result-list" data-total="3)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ResultListTotal(c.html), c.want) << c.html;
}

}  // namespace
}  // namespace korvid::bench
