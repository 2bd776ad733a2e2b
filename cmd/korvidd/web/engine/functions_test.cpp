/*
 * Checks the functions, filters and values that KorvidRegistry gives to templates, mostly by
 * rendering small templates and comparing the output text. Render builds a fresh engine with fixed
 * options for one source string, so the cases share no engine. Tables pair an input with the exact
 * text wanted, and input that must be refused is checked by a render that returns an error.
 */
#include "cmd/korvidd/web/engine/functions.h"

#include <gtest/gtest.h>

namespace korvid::web::engine {
namespace {

// The source is stored as t.html but rendered as t, without the extension. A failure to build the
// engine and a failure to render both come back as the error, so a test that expects failure can't
// tell them apart.
Result<std::string> Render(std::string_view source, const Value::Map& values = {}) {
  KorvidOptions options;
  options.home_path = "/home";
  options.admin_emails = {"a@x.org", "b@x.org"};
  // The two marks share a long stem, but neither contains the other, so a search for one can't
  // match inside the other.
  options.highlight_mark_before = "korvid-search-highlight-0123456789-mark";
  options.highlight_mark_after = "korvid-search-highlight-0123456789-endmark";
  options.hostinfo = Value::MakeMap({{"Hostname", "box"}});
  options.archiving_storage_dir = "/opt/korvid/archive";
  options.empty_domain_stats = Value::MakeMap({{"Domain", ""}, {"Received", 0}});
  options.empty_mailbox_stats = Value::MakeMap({{"Email", ""}, {"Received", 0}});
  auto engine = Engine::Create({{"t.html", std::string(source)}}, KorvidRegistry(options));
  if (!engine) return std::unexpected(engine.error());
  return (*engine)->Render("t", values);
}

TEST(KorvidFunctionsTest, FileSizeFormat) {
  // Above plain bytes, one decimal is shown below ten units and none from ten up: 1536 / 1024
  // gives 1.5 KiB. 10239 is just under ten KiB but rounds to 10, so it must lose its decimal too.
  // INT64_MAX rounds up to 8.0 EiB.
  struct {
    std::int64_t bytes;
    const char* want;
  } cases[] = {{0, "0 B"},        {9, "9 B"},           {10, "10 B"},          {1023, "1023 B"},
               {1024, "1.0 KiB"}, {1536, "1.5 KiB"},    {10239, "10 KiB"},     {10240, "10 KiB"},
               {20480, "20 KiB"}, {1048576, "1.0 MiB"}, {INT64_MAX, "8.0 EiB"}};
  for (const auto& c : cases) EXPECT_EQ(FileSizeFormat(c.bytes), c.want) << c.bytes;
  // The filter takes a number or text made of digits; value_or turns a failed render into a
  // visible mismatch.
  EXPECT_EQ(Render("{{ 1536|filesizeformat }} {{ '20480'|filesizeformat }}").value_or("?"),
            "1.5 KiB 20 KiB");
  EXPECT_FALSE(Render("{{ 'x'|filesizeformat }}").has_value());
}

TEST(KorvidFunctionsTest, FunctionsAndValues) {
  Value::Map values = {
      {"v",
       "<b onclick=\"x\">korvid-search-highlight-0123456789-mark<i>"
       "korvid-search-highlight-0123456789-endmark korvid-search-highlight-0123456789-mark"
       "[[y]]"},
      {"counts", Value::MakeMap({{"a@x.org", 7}})},
      {"domains",
       Value::MakeMap({{"x.org", Value::MakeMap({{"Domain", "x.org"}, {"Received", 4}})}})},
      {"mailboxes", Value::List{Value::MakeMap({{"Email", "b@x.org"}, {"Received", 2}}),
                                Value::MakeMap({{"Email", "a@x.org"}, {"Received", 3}})}},
  };
  struct {
    const char* source;
    const char* want;
  } cases[] = {
      {"{{ percentage(0, 5) }} {{ percentage(5, 0) }} {{ percentage(1, 8) }} {{ percentage(1, 3) "
       "}}",
       "0 0 12.50 33.33"},
      {"[{% for i in range(3, 1) %}{{ i }}{% endfor %}] [{% for i in range(1, 3) %}{{ i }}{% "
       "endfor %}]",
       "[] [123]"},
      {"{{ extract_user_from_email('postmaster') }} {{ extract_user_from_email('ann@x.org') }}",
       "postmaster ann"},
      {"{{ is_builtin_user('admin') }} {{ is_builtin_user('auditor') }} {{ is_builtin_user('ann') "
       "}}",
       "true true false"},
      {"{{ is_ip('192.168.1.10') }} {{ is_ip('::1') }} {{ is_ip('mail.x.org') }} {{ is_ip(nil) }}",
       "true true false false"},
      {"{{ is_message_code('INVALID_OTP_CODE') }} {{ is_message_code('Bad_CODE') }} "
       "{{ is_message_code('A1') }} {{ is_message_code('A B') }} {{ is_message_code('') }} "
       "{{ is_message_code(nil) }} {{ is_message_code('\xC3\x89T\xC3\x89') }}",
       "true false false false false false false"},
      {"{{ get_int_from_map(counts, 'a@x.org') }} {{ get_int_from_map(counts, 'b@x.org') }}",
       "7 0"},
      {"{{ get_domain_stats_from_map(domains, 'x.org').Received }} "
       "{{ get_domain_stats_from_map(domains, 'y.org').Domain }}/"
       "{{ get_domain_stats_from_map(domains, 'y.org').Received }}",
       "4 y.org/0"},
      {"{{ get_mailbox_stats_in_email(mailboxes, 'a@x.org').Received }} "
       "{{ get_mailbox_stats_in_email(mailboxes, 'A@x.org').Received }}",
       "3 0"},
      {"{{ repeat_string('ab', 3) }}[{{ repeat_string('ab', 0) }}]", "ababab[]"},
      {"{{ js_lib_version() }} {{ homepath }} {{ admin_emails|join:';' }}",
       "20260506 /home a@x.org;b@x.org"},
      {"{{ default_time_format }} {{ default_timezone }} {{ archiving_storage_dir }} "
       "{{ hostinfo.Hostname }}",
       "yyyy-mm-dd HH:MM:SS UTC /opt/korvid/archive box"},
      {"{{ fts_highlight_mark_before }}|{{ fts_highlight_mark_after }}",
       "korvid-search-highlight-0123456789-mark|korvid-search-highlight-0123456789-endmark"},
      {"{{ format_timestamp(86400, 'UTC', default_time_format) }} "
       "{{ format_timestamp(0, 'Not/AZone', 'yyyy-mm-dd') }}",
       "1970-01-02 00:00:00 1970-01-01"},
      // Mail text is escaped before the marks of this run become <mark>; a lone mark stays
      // text, and a mark-like text that is not this run's is nothing special.
      {"{{ v|highlight }}",
       "&lt;b onclick=&#34;x&#34;&gt;<mark>&lt;i&gt;</mark> "
       "korvid-search-highlight-0123456789-mark[[y]]"},
      {"{% set f = parse_search_form('{\"keyword\": \"<x>\", \"limit\": \"bad\"}') %}"
       "{{ f.Keyword }}|{{ f.Limit }}|{{ parse_search_form('not json').Keyword }}|",
       "&lt;x&gt;|0||"},
  };
  for (const auto& c : cases) {
    auto got = Render(c.source, values);
    // ASSERT leaves the test here, since reading *got below without a value is undefined
    // behaviour.
    ASSERT_TRUE(got.has_value()) << c.source << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.source;
  }
  // Huge requests must fail instead of being built: 100000000 copies of ab would need 200000000
  // bytes. A wrong type and a missing argument must fail too.
  for (const char* bad : {"{{ range(1, 10000000000) }}", "{{ repeat_string('ab', 100000000) }}",
                          "{{ percentage('a', 1) }}", "{{ extract_user_from_email() }}"}) {
    EXPECT_FALSE(Render(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace korvid::web::engine
