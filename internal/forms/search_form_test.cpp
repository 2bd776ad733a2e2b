/*
 * Checks that a form survives the trip through JSON text, that badly typed or malformed input is
 * refused, and which fields make a form count as a search.
 */
#include "internal/forms/search_form.h"

#include <gtest/gtest.h>

namespace korvid::forms {
namespace {

TEST(SearchFormTest, JSONLeavesOutZeroValuesAndRoundTrips) {
  SearchForm empty;
  EXPECT_EQ(empty.JSON(), "{}");

  SearchForm f;
  f.Keyword = "budget";
  f.MatchType = "phrase";
  f.SortByDateAsc = true;
  f.Limit = 20;
  f.Page = 3;
  f.Sender = "alice@example.com";
  f.HasAttachment = true;
  f.HasAttachmentPDF = true;
  f.HasAttachmentTxt = true;
  f.DateStart = "2024-10-01 00:00";
  f.Timezone = "Europe/Berlin";
  const auto j = f.ToJSON();
  // Eleven fields were set above, so exactly eleven keys appear; the others are at their zero
  // value.
  EXPECT_EQ(j.size(), 11u);
  EXPECT_EQ(j["has_att_pdf"], true);
  EXPECT_EQ(j["has_att_txt"], true);
  EXPECT_EQ(j["sort_by_date_asc"], true);
  EXPECT_EQ(j["limit"], 20);
  EXPECT_FALSE(j.contains("recipient"));
  EXPECT_FALSE(j.contains("has_att_word"));

  auto back = SearchForm::FromJSONText(f.JSON());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, f);
}

TEST(SearchFormTest, FromJSONRejectsWrongTypesAndIgnoresUnknownKeys) {
  // The null sender is treated like a missing key, not as a wrong type.
  auto ok = SearchForm::FromJSONText(R"({"keyword":"x","unknown":1,"sender":null})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Keyword, "x");
  EXPECT_TRUE(ok->Sender.empty());

  // In order: quoted number, number for a flag, array for a string, a top level that is no object,
  // text that does not parse, and a fraction for an integer.
  for (const char* bad : {R"({"limit":"20"})", R"({"has_attachment":1})", R"({"keyword":["a"]})",
                          R"([1,2])", "{not json", R"({"page":1.5})"}) {
    EXPECT_FALSE(SearchForm::FromJSONText(bad)) << bad;
  }
}

TEST(SearchFormTest, IsValidAndResetInternalAttrs) {
  SearchForm f;
  f.SortByDateAsc = true;
  f.Limit = 10;
  f.Page = 2;
  f.HasAttachmentPDF = true;  // a type flag alone asks for nothing
  f.MatchType = "phrase";
  f.Timezone = "UTC";
  EXPECT_FALSE(f.IsValid());
  // The unary plus turns each lambda into a plain function pointer, giving the list one element
  // type.
  for (auto set :
       {+[](SearchForm& s) { s.Keyword = "k"; }, +[](SearchForm& s) { s.Sender = "s"; },
        +[](SearchForm& s) { s.Recipient = "r"; }, +[](SearchForm& s) { s.DateStart = "d"; },
        +[](SearchForm& s) { s.DateEnd = "d"; }, +[](SearchForm& s) { s.HasAttachment = true; }}) {
    // A fresh copy each time, so that every setter has to make the form valid on its own.
    SearchForm g = f;
    set(g);
    EXPECT_TRUE(g.IsValid());
  }
  f.Keyword = "k";
  f.ResetInternalAttrs();
  EXPECT_FALSE(f.SortByDateAsc);
  EXPECT_EQ(f.Limit, 0);
  EXPECT_EQ(f.Page, 0);
  EXPECT_EQ(f.Keyword, "k");
  EXPECT_TRUE(f.HasAttachmentPDF);
}

}  // namespace
}  // namespace korvid::forms
