/*
 * Picks search terms out of an index's own documents and turns them into a repeatable series of
 * benchmark queries. Prepare counts the messages with Total, Sample then fills sample_, and Build
 * derives the kinds from it. Each step reads what the one before stored in docs_ or sample_, so
 * their order matters. Candidate words and phrases are counted against the whole index before they
 * are used, since a sample alone says little about true frequency. QueryAt later maps a plain
 * number to one prepared query and keeps no state.
 */
#include "bench/search_mix.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "corekit/strings.h"

namespace korvid::bench {

namespace idx = fts::index;
using forms::SearchForm;
using json = nlohmann::json;

// Needs at least one kind, at least one form per kind, and an owners list that is empty or as long
// as forms. With 3 kinds, i = 7 gives kind 1 in round 2: variant 2 of that kind (wrapping at its
// form count), newest first because the round is even.
MixQuery QueryAt(const std::vector<Kind>& kinds, std::size_t i) {
  MixQuery q;
  q.kind = i % kinds.size();
  const Kind& kind = kinds[q.kind];
  const std::size_t v = (i / kinds.size()) % kind.forms.size();
  q.form = kind.forms[v];
  if (!kind.fixed_order) q.form.SortByDateAsc = (i / kinds.size()) % 2 == 1;
  if (!kind.owners.empty()) q.owner = kind.owners[v];
  return q;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Ten values and p = 0.95 give ceil(9.5) = rank 10, index 9. Rank 0 is caught below, before the
  // unsigned subtraction could wrap.
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

namespace {

// A form with only a keyword (and match type) filled in.
SearchForm KeywordForm(std::string keyword, std::string match_type = {}) {
  SearchForm f;
  f.Keyword = std::move(keyword);
  f.MatchType = std::move(match_type);
  return f;
}

// A form filled in by `set`.
SearchForm FormWith(const std::function<void(SearchForm&)>& set) {
  SearchForm f;
  set(f);
  return f;
}

// The words of `text` made of 3..14 ASCII letters, lower-cased, in text order; words holding
// other letters are left out.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  // Bytes from 0x80 up count as letters so that a UTF-8 word is consumed whole and then dropped;
  // otherwise "Übersicht" would leave the fragment "bersicht".
  auto letter = [](unsigned char c) { return std::isalpha(c) || c >= 0x80; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !letter(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t b = i;
    bool ascii = true;
    while (i < text.size() && letter(static_cast<unsigned char>(text[i]))) {
      ascii = ascii && static_cast<unsigned char>(text[i]) < 0x80;
      ++i;
    }
    if (ascii && i - b >= 3 && i - b <= 14) out.push_back(strings::Lower(text.substr(b, i - b)));
  }
  return out;
}

// True when `phrase` stands in `text` as whole words.
bool HasWords(const std::string& text, const std::string& phrase) {
  // Uses the same notion of a letter as Words, so both agree on where a word ends: "due date" is
  // not found in "due dates".
  auto letter = [&](std::size_t i) {
    return std::isalpha(static_cast<unsigned char>(text[i])) ||
           static_cast<unsigned char>(text[i]) >= 0x80;
  };
  for (std::size_t at = text.find(phrase); at != std::string::npos;
       at = text.find(phrase, at + 1)) {
    const std::size_t end = at + phrase.size();
    if ((at == 0 || !letter(at - 1)) && (end == text.size() || !letter(end))) return true;
  }
  return false;
}

// A field may hold one string or an array of them; this takes the first and gives an empty string
// for other JSON types.
std::string TextOf(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_array() && !j.empty() && j.front().is_string()) return j.front().get<std::string>();
  return {};
}

std::vector<std::string> TextsOf(const json& j) {
  std::vector<std::string> out;
  if (j.is_string()) out.push_back(j.get<std::string>());
  if (j.is_array()) {
    for (const auto& v : j) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

// Formats in UTC. A four-digit year gives 16 characters, such as "2024-03-01 08:30".
std::string YMDHM(std::int64_t utc) {
  const std::time_t t = utc;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace

// The count comes first because Sample spaces its reads by docs_ and Build scales its frequency
// limits with it.
Status Mix::Prepare() {
  auto count = Total(KeywordForm("*"));
  if (!count) return Fail(count.error());
  docs_ = *count;
  if (docs_ == 0) return Fail("the index holds no message");
  if (auto s = Sample(); !s) return s;
  Build();
  return Ok();
}

Result<std::uint64_t> Mix::Total(SearchForm form, std::string_view owner) {
  // Only the total is wanted, so a single hit is requested; the form is a copy and the caller's
  // limit stays as it was.
  form.Limit = 1;
  auto r = idx::SearchMessages(search_, owner, form);
  if (!r) return Fail(r.error());
  return r->Total;
}

// 360 documents from 12 places spread over the date order.
Status Mix::Sample() {
  // With 100000 messages the step is 8333, and twelve reads of 30 fill the sample. Below 360
  // messages the step is under 30, so the windows overlap and a document can be sampled more than
  // once.
  const std::uint64_t step = std::max<std::uint64_t>(docs_ / 12, 1);
  for (std::uint64_t from = 0; from < docs_ && sample_.size() < 360; from += step) {
    idx::SearchRequest r;
    r.query = idx::Query::MatchAll();
    r.from = from;
    r.size = 30;
    r.sort_field = "Metadata.DateEpoch";
    r.fields = {"*"};
    r.compute_scores = false;
    auto res = search_(r);
    if (!res) return Fail(res.error().Wrap("failed in sampling"));
    for (auto& h : res->hits) sample_.push_back(std::move(h.fields));
  }
  return Ok();
}

void Mix::Build() {
  // Document frequencies of the sample's body and subject words.
  std::map<std::string, int> df;
  for (const json& d : sample_) {
    // The set lets a word count once per document, however often the body and subject repeat it.
    std::set<std::string> seen;
    for (const char* f : {"Body", "Headers.Subject"}) {
      auto it = d.find(f);
      if (it == d.end()) continue;
      for (auto& w : Words(TextOf(*it))) seen.insert(std::move(w));
    }
    for (const auto& w : seen) ++df[w];
  }
  // Counts are negated so that an ascending sort puts the most frequent words first and breaks
  // ties alphabetically, which keeps the choice repeatable.
  std::vector<std::pair<int, std::string>> by_df;
  for (const auto& [w, n] : df) by_df.emplace_back(-n, w);
  std::sort(by_df.begin(), by_df.end());

  std::vector<std::string> common;  // words in at least 1% of the messages
  for (const auto& [n, w] : by_df) {
    // The list is sorted, so once a word occurs in fewer than 3 sampled documents all later ones
    // do too.
    if (common.size() == 8 || -n < 3) break;
    // The prefixes built further down cut four letters from each of these words.
    if (w.size() < 4) continue;
    auto t = Total(KeywordForm(w));
    // In an index of 50000 messages a word needs 500 hits. A failed count only skips the
    // candidate.
    if (t && *t >= std::max<std::uint64_t>(docs_ / 100, 1)) {
      common.push_back(w);
      // Stays parallel to common: the deep_page kind reads both by the same index.
      common_total_.push_back(*t);
    }
  }
  std::vector<std::string> rare;  // words in at most 0.1% of the messages
  for (auto it = by_df.rbegin(); it != by_df.rend() && rare.size() < 8; ++it) {
    if (it->second.size() < 6) continue;
    auto t = Total(KeywordForm(it->second));
    // For 50000 messages the ceiling is 50 hits; the floor of 5 keeps the test passable in small
    // indexes, where a thousandth rounds down to almost nothing.
    if (t && *t >= 1 && *t <= std::max<std::uint64_t>(docs_ / 1000, 5)) {
      rare.push_back(it->second);
    }
  }
  std::vector<std::string> phrases;
  // Every seventh document is tried and gives at most one phrase, so the phrases come from
  // different parts of the sample.
  for (std::size_t i = 0; i < sample_.size() && phrases.size() < 8; i += 7) {
    auto it = sample_[i].find("Body");
    if (it == sample_[i].end()) continue;
    const std::string body = TextOf(*it);
    const auto words = Words(body);
    for (std::size_t w = 5; w + 1 < words.size() && w < 40; ++w) {
      const std::string p = words[w] + " " + words[w + 1];
      // Words drops short words, so neighbours in its list may be apart in the text: "invoice is
      // due" yields "invoice" and "due", but "invoice due" does not occur there.
      if (!HasWords(strings::Lower(body), p)) continue;  // not next to each other
      auto t = Total(KeywordForm(p, "phrase"));
      if (t && *t >= 1) {
        phrases.push_back(p);
        break;
      }
    }
  }
  std::vector<std::string> prefixes;
  for (const auto& w : common) {
    const std::string p = w.substr(0, 4) + "*";
    // "please" and "pleased" both shorten to "plea*", which is kept once.
    if (std::find(prefixes.begin(), prefixes.end(), p) == prefixes.end()) prefixes.push_back(p);
  }

  std::map<std::string, int> senders, recipients, extensions;
  std::vector<std::string> recipient_names;
  std::vector<std::int64_t> dates;
  for (const json& d : sample_) {
    if (auto it = d.find("Metadata.FromEmail"); it != d.end()) ++senders[TextOf(*it)];
    if (auto it = d.find("Metadata.Recipients"); it != d.end()) {
      for (const auto& r : TextsOf(*it)) ++recipients[r];
    }
    if (auto it = d.find("Attachments.Name"); it != d.end()) {
      for (const auto& n : TextsOf(*it)) {
        const auto dot = n.rfind('.');
        // Accepts the dot and up to four characters: "Report.PDF" counts as ".pdf", while
        // "notes.backup" is passed over.
        if (dot != std::string::npos && n.size() - dot <= 5)
          ++extensions[strings::Lower(n.substr(dot))];
      }
    }
    if (auto it = d.find("Headers.To"); it != d.end() && recipient_names.size() < 8) {
      const std::string to = TextOf(*it);
      // A missing character gives npos, the largest value, so min picks whichever delimiter comes
      // first, or the whole text when there is neither.
      std::string name = to.substr(0, std::min(to.find('<'), to.find(',')));
      std::erase(name, '"');
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (!name.empty() && name.find('@') == std::string::npos) recipient_names.push_back(name);
    }
    if (auto it = d.find("Metadata.DateEpoch"); it != d.end() && it->is_number()) {
      dates.push_back(it->get<std::int64_t>());
    }
  }
  auto top = [](const std::map<std::string, int>& m, std::size_t n) {
    std::vector<std::pair<int, std::string>> v;
    for (const auto& [k, c] : m) {
      // TextOf gives an empty string for a value it cannot read, and that key must not become a
      // search term.
      if (!k.empty()) v.emplace_back(-c, k);
    }
    std::sort(v.begin(), v.end());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < v.size() && i < n; ++i) out.push_back(v[i].second);
    return out;
  };
  const auto sender_list = top(senders, 8);
  std::vector<std::string> owners = top(recipients, 4);
  for (const auto& s : sender_list) {
    if (owners.size() < 8) owners.push_back(s);
  }
  std::vector<std::string> exts = top(extensions, 4);
  if (exts.empty()) exts = {".pdf"};
  std::sort(dates.begin(), dates.end());

  // Leaving out a kind without variants keeps QueryAt from taking a remainder by zero.
  auto add = [&](std::string name, std::vector<SearchForm> forms, bool fixed = false,
                 std::vector<std::string> kind_owners = {}) {
    if (forms.empty()) {
      std::printf("  (no %s query fits this index; kind left out)\n", name.c_str());
      return;
    }
    for (auto& f : forms) f.Limit = kMixLimit;
    kinds_.push_back({std::move(name), std::move(forms), fixed, std::move(kind_owners)});
  };
  auto keyword_forms = [](const std::vector<std::string>& ws, std::string match = {}) {
    std::vector<SearchForm> out;
    for (const auto& w : ws) out.push_back(KeywordForm(w, match));
    return out;
  };

  add("keyword_common", keyword_forms(common));
  add("keyword_rare", keyword_forms(rare));
  add("phrase", keyword_forms(phrases, "phrase"));
  add("wildcard_trailing", keyword_forms(prefixes));
  {
    std::vector<SearchForm> f;
    for (const auto& e : exts) f.push_back(KeywordForm("*" + e));
    add("wildcard_leading", std::move(f));
  }
  {
    std::vector<SearchForm> f;
    // FormWith runs the lambda before it returns, so the captured reference is used only within
    // this loop step.
    for (const auto& s : sender_list) f.push_back(FormWith([&](SearchForm& x) { x.Sender = s; }));
    add("sender_address", std::move(f));
  }
  {
    std::vector<SearchForm> f;
    for (const auto& n : recipient_names)
      f.push_back(FormWith([&](SearchForm& x) { x.Recipient = n; }));
    add("recipient_name", std::move(f));
  }
  std::vector<std::pair<std::string, std::string>> months;  // one month, Berlin time
  // With 360 dates the step is 46, giving eight 30-day windows centred on dates 0, 46, up to 322.
  // The added 1 keeps the step above zero when there are fewer than eight dates.
  for (std::size_t i = 0; i < dates.size() && months.size() < 8; i += dates.size() / 8 + 1) {
    months.emplace_back(YMDHM(dates[i] - 15 * 86400), YMDHM(dates[i] + 15 * 86400));
  }
  {
    std::vector<SearchForm> f;
    for (const auto& [a, b] : months) {
      f.push_back(FormWith([&](SearchForm& x) {
        x.DateStart = a;
        x.DateEnd = b;
        x.Timezone = "Europe/Berlin";
      }));
    }
    add("date_range_tz", std::move(f));
  }
  {
    std::vector<SearchForm> f;
    // Each variant sets the general attachment flag and one type flag through a member pointer; a
    // last variant asks for any attachment.
    for (bool SearchForm::*flag :
         {&SearchForm::HasAttachmentPDF, &SearchForm::HasAttachmentWord,
          &SearchForm::HasAttachmentExcel, &SearchForm::HasAttachmentImage,
          &SearchForm::HasAttachmentTxt, &SearchForm::HasAttachmentArchive}) {
      SearchForm form;
      form.HasAttachment = true;
      form.*flag = true;
      f.push_back(form);
    }
    f.push_back(FormWith([](SearchForm& x) { x.HasAttachment = true; }));
    add("attachment_type", std::move(f));
  }
  {
    std::vector<SearchForm> f;
    for (std::size_t i = 0; i < common.size() && i < sender_list.size() && !dates.empty(); ++i) {
      // Spreads the windows over the sorted dates: with 8 words and 360 dates, word 3 is centred
      // on date 135. Word and sender are paired by rank alone, so a variant may match nothing.
      const std::int64_t mid = dates[(i * dates.size()) / std::max<std::size_t>(common.size(), 1)];
      SearchForm x = KeywordForm(common[i]);
      x.Sender = sender_list[i];
      x.HasAttachment = true;
      x.DateStart = YMDHM(mid - 200 * 86400);
      x.DateEnd = YMDHM(mid + 200 * 86400);
      x.Timezone = "America/New_York";
      f.push_back(std::move(x));
    }
    add("combined", std::move(f));
  }
  {
    std::vector<SearchForm> f;
    std::vector<std::string> o;
    // Forms and owners grow together because QueryAt picks both with one variant index. Keywords
    // repeat when there are fewer of them than owners.
    for (std::size_t i = 0; i < owners.size() && !common.empty(); ++i) {
      f.push_back(KeywordForm(common[i % common.size()]));
      o.push_back(owners[i]);
    }
    add("owner_keyword", std::move(f), false, o);
    std::vector<SearchForm> g;
    for (std::size_t i = 0; i < owners.size(); ++i) g.push_back(KeywordForm("*"));
    add("owner_all", std::move(g), false, owners);
  }
  {
    std::vector<SearchForm> f;
    for (std::size_t i = 0; i < common.size(); ++i) {
      const auto pages = static_cast<std::int64_t>(common_total_[i] / kMixLimit);
      SearchForm x = KeywordForm(common[i]);
      // A word with 5000 hits has 250 full pages, so page 187 is asked for; the minimum of 1
      // covers words with less than two full pages.
      x.Page = std::max<std::int64_t>(1, pages * 3 / 4);
      f.push_back(std::move(x));
    }
    add("deep_page", std::move(f));
  }
  SearchForm oldest = KeywordForm("*");
  oldest.SortByDateAsc = true;
  // These two kinds differ only in sort order, so it is fixed; QueryAt's alternation would
  // otherwise make them run the same searches.
  add("all_newest", {KeywordForm("*")}, true);
  add("all_oldest", {oldest}, true);
}

}  // namespace korvid::bench
