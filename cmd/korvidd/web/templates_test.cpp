#include "cmd/korvidd/web/templates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "cmd/korvidd/web/engine/functions.h"

namespace korvid::web {
namespace {

using engine::Args;
using engine::Value;

// Stands in for the request's Session: attributes from a map, T(text, args...) substituting
// %s and %d in order, as the catalogue does for English.
class FakeSession final : public engine::Object {
 public:
  explicit FakeSession(Value::Map attrs) : attrs_(std::move(attrs)) {}
  // An unknown attribute gives an empty Value instead of an error, so a misspelt name in a
  // template does not fail the render here.
  Result<Value> Attr(std::string_view name) const override {
    auto it = attrs_.find(name);
    return it == attrs_.end() ? Value() : it->second;
  }
  Result<Value> CallMethod(std::string_view name, Args args) const override {
    if (name != "T") return Fail("no method '{}'", name);
    if (args.empty()) return Fail("T needs a text");
    std::string out, format = args[0].ToString();
    std::size_t next = 1;
    for (std::size_t i = 0; i < format.size(); ++i) {
      // Any character after '%' is consumed along with the next argument; the letter is not
      // examined. "%s of %d" with "a" and 3 gives "a of 3". Once the arguments run out, '%' is
      // copied as it stands, so with "a" alone the result is "a of %d".
      if (format[i] == '%' && i + 1 < format.size() && next < args.size()) {
        out += args[next++].ToString();
        ++i;
      } else {
        out += format[i];
      }
    }
    return Value(out);
  }

 private:
  Value::Map attrs_;
};

enum class Role { kAdmin, kAuditor, kEndUser };

// Exactly one role flag is true, following `role`. The session is signed in whatever the role,
// even for the login page.
Value Session(Role role, std::string message = "", std::string username = "ann",
              bool default_password = false) {
  return Value(std::shared_ptr<const engine::Object>(std::make_shared<FakeSession>(Value::Map{
      {"IsLogged", true},
      {"IsAdmin", role == Role::kAdmin},
      {"IsAuditor", role == Role::kAuditor},
      {"IsEndUser", role == Role::kEndUser},
      {"Username", username},
      {"Language", "en_US"},
      {"Message", message},
      {"CsrfToken", "tok"},
      {"UsingDefaultPassword", default_password},
      {"CurrentVersion", "2.8.0"},
  })));
}

// The engine is shared because creating it parses the whole template set, and the tests only
// render with it. It is held as a raw static pointer, released from its unique_ptr in
// SetUpTestSuite and deleted in TearDownTestSuite.
class TemplatesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine::KorvidOptions options;
    options.home_path = "/korvid";
    options.admin_emails = {"a@example.com", "b@example.com"};
    auto eng = engine::Engine::Create(engine::FromEmbedded(EmbeddedTemplates(), ".html"),
                                      engine::KorvidRegistry(options));
    // Creating the engine is itself the check that the templates parse; a syntax error stops here
    // with the engine's message.
    ASSERT_TRUE(eng.has_value()) << eng.error().message();
    engine_ = std::move(*eng).release();
  }
  static void TearDownTestSuite() { delete engine_; }

  static std::string Render(std::string_view name, Value sess, Value::Map values = {}) {
    // emplace keeps an existing key, so a test that passes its own "settings" or "csrf_token"
    // overrides these.
    values.emplace("sess", std::move(sess));
    values.emplace("csrf_token", "tok");
    values.emplace("settings", Value::MakeMap({
                                   {"brand_short_name", "Korvid"},
                                   {"brand_full_name", "Korvid Mail Archive"},
                                   {"brand_logo_image", "static/logo.png"},
                                   {"brand_favicon_image", "static/favicon.ico"},
                                   {"brand_website", "https://example.com/"},
                               }));
    auto html = engine_->Render(name, values);
    EXPECT_TRUE(html.has_value()) << name << ": " << html.error().message();
    // After a failed render the test goes on with an empty page. Checks for absent text then pass
    // for no reason, so look at the recorded render error first.
    return html.value_or("");
  }

  static const engine::Engine* engine_;
};
const engine::Engine* TemplatesTest::engine_ = nullptr;

bool Has(const std::string& html, std::string_view part) {
  return html.find(part) != std::string::npos;
}

// Every template parses (Create above), the embedded copy is the folder, and every text a
// template translates is in the catalogue.
TEST_F(TemplatesTest, EmbeddedAsInTheFolderAndEveryTextInTheCatalogue) {
  auto embedded = engine::FromEmbedded(EmbeddedTemplates(), ".html");
  auto folder = engine::LoadDirectory(KORVID_WEB_TEMPLATE_DIR, ".html");
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::ranges::sort(embedded, by_path);
  std::ranges::sort(*folder, by_path);
  // Has to stop the test on a mismatch, since the loop indexes both lists by the size of the
  // first. Sorting by path beforehand is what makes equal indexes mean the same template.
  ASSERT_EQ(embedded.size(), folder->size());
  for (std::size_t i = 0; i < embedded.size(); ++i) {
    EXPECT_EQ(embedded[i].path, (*folder)[i].path);
    EXPECT_EQ(embedded[i].source, (*folder)[i].source) << embedded[i].path;
  }

  std::ifstream in(KORVID_WEB_CATALOGUE);
  // With exceptions turned off, a missing or malformed catalogue gives a discarded value, which
  // the is_object() check turns into a readable failure.
  auto catalogue = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(catalogue.is_object()) << KORVID_WEB_CATALOGUE;
  // Finds just the calls whose first argument is a double-quoted literal, and captures that text.
  // A text in single quotes or held in a variable is not checked against the catalogue.
  const std::regex call(R"re(sess\.T\("([^"]*)")re");
  for (const auto& t : embedded) {
    for (std::sregex_iterator it(t.source.begin(), t.source.end(), call), end; it != end; ++it) {
      EXPECT_TRUE(catalogue.contains((*it)[1].str())) << t.path << ": " << (*it)[1];
    }
  }
}

// What the pages print of outside values (user name, message, brand) stays text, and no page
// carries what the Content-Security-Policy refuses: inline scripts, handlers or styles.
TEST_F(TemplatesTest, OutsideValuesPrintInertAndPagesKeepThePolicy) {
  // Joins markup, both kinds of quote and template syntax. The expected form keeps "{{ homepath
  // }}" literally, which shows that a printed value is not evaluated as a template again.
  const std::string hostile = "<script>alert('x')</script>\"{{ homepath }}";
  const std::string escaped = "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&#34;{{ homepath }}";
  for (const char* page : {"500", "login", "otp"}) {
    SCOPED_TRACE(page);
    // The message comes from the query string: not a code, so it is not printed at all.
    std::string html =
        Render(page, Session(Role::kAdmin, "<script>alert(2)</script>{{ homepath }}", hostile),
               {{"username", hostile}, {"nav", "dashboard"}});
    EXPECT_FALSE(Has(html, "<script>")) << html;
    EXPECT_FALSE(Has(html, "alert(2)")) << html;
    EXPECT_TRUE(Has(html, "Unexpected message.")) << html;
    // The otp page is not required to show the user name, so only the absence checks apply to it
    // there.
    if (std::string_view(page) != "otp") {
      EXPECT_TRUE(Has(html, escaped)) << html;
    }

    // The lookahead stays within one tag because [^>]* cannot cross '>'. A tag like <script defer
    // src="a.js"> is passed over, while <script type="module"> without a src counts as inline and
    // fails.
    static const std::regex script_tag(R"(<script(?![^>]*\bsrc=)[^>]*>)");
    // The whitespace before "on" and "style" ties the match to the start of an attribute: "
    // onclick=" is caught, but "data-style=" is not.
    static const std::regex forbidden(R"re(<style|\sstyle=|\son[a-z]+=|javascript:)re",
                                      std::regex::icase);
    EXPECT_FALSE(std::regex_search(html, script_tag)) << html;
    EXPECT_FALSE(std::regex_search(html, forbidden)) << html;
    EXPECT_TRUE(Has(html, "<meta name=\"csrf-token\" content=\"tok\">"));
    // By default htmx inserts a style element for its request indicators, which a policy against
    // inline styles would block.
    EXPECT_TRUE(Has(html, R"("includeIndicatorStyles":false)"));
    EXPECT_TRUE(Has(html, "href=\"/korvid/static/css/custom.css?v=20260506\""));
    EXPECT_TRUE(Has(html, "<link rel=\"icon\" href=\"/korvid/static/favicon.ico\">"));
  }
  std::string login = Render("login", Session(Role::kEndUser));
  for (const char* want : {
           "<form method=\"post\" action=\"/korvid/\">",
           "<input type=\"hidden\" name=\"csrf_token\" value=\"tok\">",
           "<option value=\"en_US\" selected>English</option>",
           "<a href=\"mailto:a@example.com;b@example.com\">Contact administrators</a>",
       }) {
    EXPECT_TRUE(Has(login, want)) << want << "\n" << login;
  }
  EXPECT_FALSE(Has(login, "kv-nav")) << "the sign-in page stands alone";
  std::string otp = Render("otp", Session(Role::kEndUser));
  EXPECT_TRUE(Has(otp, "action=\"/korvid/auth/otp\""));
  EXPECT_TRUE(Has(otp, "autocomplete=\"one-time-code\""));
}

TEST_F(TemplatesTest, NavigationByRole) {
  // `nav` names the entry to be marked as current, and the fragments are searched for in the page.
  // Most carry the "/korvid" prefix from the engine's home_path, so a link that forgets the prefix
  // fails too.
  struct {
    Role role;
    std::string nav;
    std::vector<std::string> present, absent;
  } cases[] = {
      {Role::kAdmin,
       "settings",
       {"href=\"/korvid/dashboard\"", "href=\"/korvid/accounts\"", "href=\"/korvid/smtp_events\"",
        "href=\"/korvid/activities\"", "href=\"/korvid/docs/api/\"",
        "href=\"/korvid/settings\" aria-current=\"page\"", "href=\"/korvid/preferences/profile\"",
        "href=\"/korvid/preferences/password\""},
       {"href=\"/korvid/search\"", "href=\"/korvid/mailboxes\"", "name=\"keyword\""}},
      {Role::kAuditor,
       "mailboxes",
       {"href=\"/korvid/search\"", "href=\"/korvid/activities\"",
        "href=\"/korvid/mailboxes\" aria-current=\"page\"", "action=\"/korvid/search\"",
        "name=\"keyword\"", "href=\"/korvid/preferences/profile\""},
       {"href=\"/korvid/dashboard\"", "href=\"/korvid/settings\"", "/docs/api/",
        "/preferences/password"}},
      {Role::kAuditor,
       "search",
       {"href=\"/korvid/search\" aria-current=\"page\""},
       {"name=\"keyword\""}},
      {Role::kEndUser,
       "search",
       {"href=\"/korvid/search\" aria-current=\"page\"", "href=\"/korvid/user/profile\"",
        "href=\"/korvid/logout\""},
       {"href=\"/korvid/mailboxes\"", "href=\"/korvid/activities\"", "href=\"/korvid/dashboard\"",
        "name=\"keyword\"", "/docs/api/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nav);
    // The error page serves as a carrier for the common layout. The last argument turns on the
    // initial-password flag for each role, so the auditor row shows that the flag alone does not
    // bring up the password link.
    std::string html = Render("500", Session(c.role, "", "ann", true), {{"nav", c.nav}});
    for (const auto& p : c.present) EXPECT_TRUE(Has(html, p)) << p << "\n" << html;
    for (const auto& a : c.absent) EXPECT_FALSE(Has(html, a)) << a;
    EXPECT_TRUE(Has(html, "<main")) << html;
    EXPECT_TRUE(Has(html, "Oops, Internal Server Error"));
  }
  // The warning only while the initial password is in use.
  EXPECT_FALSE(Has(Render("500", Session(Role::kAdmin)), "/preferences/password"));
}

// The two tables of message codes: a code of the table prints its text in its colour, another
// upper-case code prints as it is in a warning, anything else only a generic warning.
TEST_F(TemplatesTest, MessageTables) {
  struct {
    const char* tmpl;  // "login" shows the sign-in table, the others the page table
    const char* code;
    const char* kind;  // "" when no notice is shown
    const char* text;
  } cases[] = {
      {"login", "LOGGED_OUT", "success", "You have successfully logged out."},
      {"login", "INVALID_CREDENTIALS", "danger", "Username or password is incorrect."},
      {"login", "INTERNAL_SERVER_ERROR", "danger", "Internal server error, please contact"},
      {"login", "DELETED", "warning", ">DELETED<"},
      {"login", "PASSWORD_CANNOT_BE_EMPTY", "warning", ">PASSWORD_CANNOT_BE_EMPTY<"},
      {"login", "logged_out", "warning", "Unexpected message."},
      {"login", "", "", ""},
      {"otp", "INVALID_OTP_CODE", "danger", "Invalid otp code."},
      {"500", "DELETED", "success", "Deleted."},
      {"500", "EXCEEDED_LOGO_MAX_FILE_SIZE", "danger", "Exceeded max file size of logo image."},
      {"500", "LOGGED_OUT", "warning", ">LOGGED_OUT<"},
      {"500", "PERMISSION_DENIED", "danger", "Permission denied."},
      {"500", "NOT_A_CODE_OF_THE_TABLE", "warning", ">NOT_A_CODE_OF_THE_TABLE<"},
      {"500", "Your account was closed, call 555", "warning", "Unexpected message."},
      {"snippets/ssr_msg", "UPDATED", "success", "Updated."},
      {"snippets/ssr_error", "failed in reading: no such table", "warning", "Unexpected message."},
      {"snippets/ssr_error", "INVALID_S3_SETTING", "danger", "Invalid s3 setting."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tmpl) + " " + c.code);
    // The code is passed as the session message, as `msg` and as `err` together, so one call
    // serves pages and snippets whichever of them they read.
    std::string html = Render(c.tmpl, Session(Role::kAuditor, c.code),
                              {{"msg", c.code}, {"err", c.code}, {"nav", "search"}});
    if (!*c.kind) {
      EXPECT_FALSE(Has(html, "kv-notice\"")) << html;
      continue;
    }
    EXPECT_TRUE(Has(html, std::string("alert-") + c.kind + " alert-dismissible")) << html;
    EXPECT_TRUE(Has(html, c.text)) << html;
    // Compares two booleans, so it checks both directions: a success notice must dismiss itself,
    // and a warning or error must stay until closed.
    EXPECT_EQ(Has(html, "data-kv-autodismiss"), std::string_view(c.kind) == "success");
    EXPECT_TRUE(Has(html, "data-bs-dismiss=\"alert\""));
    // When the generic text is shown, the original input must not appear anywhere else in the page
    // either.
    if (std::string_view(c.text) == "Unexpected message.") {
      EXPECT_FALSE(Has(html, c.code));
    }
  }
}

TEST_F(TemplatesTest, PaginationBar) {
  // Works on a copy of the embedded set, since the macro needs a page that imports it and the
  // shared engine has none. The default options set no home path, so the links start with the
  // given url.
  auto set = engine::FromEmbedded(EmbeddedTemplates(), ".html");
  set.push_back({"p.html",
                 "{% import 'macros/pagination' pagination %}"
                 "{{ pagination(sess, page, total, url, '#list') }}"});
  auto engine = engine::Engine::Create(set, engine::KorvidRegistry({}));
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  auto render = [&](int page, int total, const char* url) {
    auto html = (*engine)->Render(
        "p", {{"sess", Session(Role::kAuditor)}, {"page", page}, {"total", total}, {"url", url}});
    EXPECT_TRUE(html.has_value()) << html.error().message();
    std::string out = html.value_or("");
    // The page numbers shown, in order, "…" for a gap.
    std::string shown;
    // Takes an item only when its whole content is a number or an ellipsis, so the previous and
    // next controls stay out of the sequence. It matches links and the current page's span alike.
    static const std::regex item(R"(class="page-link"[^>]*>([0-9]+|&hellip;)<)");
    for (std::sregex_iterator it(out.begin(), out.end(), item), end; it != end; ++it) {
      shown += (*it)[1].str() == "&hellip;" ? "… " : (*it)[1].str() + " ";
    }
    return std::pair{shown, out};
  };
  // A single page needs no bar, and the macro then prints nothing at all, not even white space.
  EXPECT_EQ(render(1, 1, "/s").second, "");
  auto [shown, html] = render(6, 20, "/ssr/x?q=a");
  // Shown are the first page, the last page and two on either side of the current one: 6 gives 4
  // to 8, with gaps for 2 to 3 and 9 to 19. In the second call the pages around 1 already reach
  // the last page, 3, so no gap appears.
  EXPECT_EQ(shown, "1 … 4 5 6 7 8 … 20 ");
  // A url that already has a query gets "&page=", escaped as "&amp;" in the attribute; the plain
  // "/s" further down gets "?page=".
  EXPECT_TRUE(Has(html, "hx-get=\"/ssr/x?q=a&amp;page=5\" hx-target=\"#list\"")) << html;
  EXPECT_TRUE(Has(html, "<span class=\"page-link\" aria-current=\"page\">6</span>"));
  EXPECT_TRUE(Has(html, "Page 6 of 20"));
  std::tie(shown, html) = render(1, 3, "/s");
  EXPECT_EQ(shown, "1 2 3 ");
  EXPECT_TRUE(Has(html, "href=\"/s?page=2\""));
  EXPECT_TRUE(Has(html, "<li class=\"page-item disabled\"><span class=\"page-link\">"))
      << "no previous page";
}

}  // namespace
}  // namespace korvid::web
