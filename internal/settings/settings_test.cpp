/*
 * Exercises the settings store against real files in a temporary directory, and the decoding and
 * checking functions on records in memory. Tests that must prove what reached the disk read the
 * file directly or open a second store on the same path, since the first one would answer from its
 * cache. The table test pins down both the number of problems and the repaired syslog server for
 * each combination of settings.
 */
#include "internal/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "corekit/files.h"

namespace korvid::settings {
namespace {

// Gives each test its own directory, so files left by one cannot influence another. The file
// itself is not created, so a test starts without settings until it writes some.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/korvid-settings-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/settings.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Bypasses the store to plant arbitrary text. The temporary stream closes at the end of the
  // statement, so the text is in the file before a store reads it.
  void WriteFile(const std::string& text) { std::ofstream(path_) << text; }

  std::string dir_;
  std::string path_;
};

TEST_F(SettingsTest, DefaultFileFormAndMode) {
  FileSettingsStore store(path_, "/dev/log");
  ASSERT_TRUE(store.CreateDefault());
  std::string text = *ReadFile(path_);
  EXPECT_TRUE(text.starts_with("{\n\t\"admin_emails\": [],\n\t\"storage_type\": \"local\",\n"))
      << text;
  EXPECT_NE(text.find("\n\t\"log_syslog_server\": \"/dev/log\",\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n}"));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The keys appear in record order.
  auto doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(doc.begin().key(), "admin_emails");
  EXPECT_EQ((--doc.end()).key(), "brand_website");
  // One key for each entry of the field table, so this number has to change whenever a setting is
  // added or removed.
  EXPECT_EQ(doc.size(), 38u);
  EXPECT_EQ(doc["max_message_size"], 268435456);
}

TEST_F(SettingsTest, MissingKeysKeepDefaultsAndKeysMatchWithoutCase) {
  // Covers four rules at once: keys in another case are accepted, an unknown key is skipped, null
  // keeps the default list, and absent keys keep their defaults.
  WriteFile(R"({"LOG_LEVEL": "warn", "unknown": 1, "Smtpd_Auth": true, "admin_emails": null})");
  FileSettingsStore store(path_, "/dev/log");
  auto s = store.Get();
  ASSERT_TRUE(s) << s.error().message();
  Settings expected;
  expected.log_level = "warn";
  expected.smtpd_auth = true;
  expected.log_syslog_server = "";  // missing from the file: empty, the check supplies it
  EXPECT_EQ(*s, expected);
}

TEST_F(SettingsTest, CopiesArePrivateAndUpdateReplacesTheFile) {
  FileSettingsStore store(path_, "/dev/log");
  ASSERT_TRUE(store.CreateDefault());
  auto a = *store.Get();
  a.archiving_domain = "example.com";
  // The edit above touched only the caller's copy; it counts only after Update.
  EXPECT_EQ(store.Get()->archiving_domain, "");
  ASSERT_TRUE(store.Update(a));
  FileSettingsStore reread(path_, "/dev/log");
  EXPECT_EQ(reread.Get()->archiving_domain, "example.com");
}

// Each thread makes 100 changes that depend on the current value. Had a page read with Get and
// saved the whole record in a second step, one thread could overwrite the other's change and the
// totals would fall short of 100.
TEST_F(SettingsTest, ChangesUnderTheLockNeverUndoEachOther) {
  FileSettingsStore store(path_, "/dev/log");
  ASSERT_TRUE(store.CreateDefault());
  // Two pages saving different fields at once, many times over: every change survives.
  auto bump = [&store](bool retention) {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(store.Update([retention](Settings& s) -> Status {
        if (retention) {
          ++s.retention_years;
        } else {
          // The address is built from the current list size, so it relies on seeing every earlier
          // addition.
          s.admin_emails.push_back("a" + std::to_string(s.admin_emails.size()) + "@example.com");
        }
        return Ok();
      }));
    }
  };
  std::thread a(bump, true), b(bump, false);
  a.join();
  b.join();
  FileSettingsStore reread(path_, "/dev/log");
  EXPECT_EQ(reread.Get()->retention_years, 100);
  EXPECT_EQ(reread.Get()->admin_emails.size(), 100u);

  // A change that fails writes nothing, also not the fields it set before failing.
  const std::string before = *ReadFile(path_);
  // The callback alters its copy before it fails, which shows that neither the file nor the cache
  // receives the partial change.
  EXPECT_EQ(store
                .Update([](Settings& s) -> Status {
                  s.brand_short_name = "half-done";
                  return Fail("INVALID_USERNAME");
                })
                .error()
                .message(),
            "INVALID_USERNAME");
  EXPECT_EQ(*ReadFile(path_), before);
  EXPECT_EQ(store.Get()->brand_short_name, "Korvid");
}

TEST_F(SettingsTest, FailedWriteKeepsCacheAndFile) {
  // The parent directory does not exist, so the file cannot be created and the write has to fail.
  FileSettingsStore store(dir_ + "/missing/settings.json", "/dev/log");
  Settings s;
  EXPECT_FALSE(store.Update(s));
  EXPECT_FALSE(store.Get());  // nothing was cached, and there is no file to load
}

// Two ways to fail: text that is not complete JSON, and valid JSON whose value has the wrong type
// for its field.
TEST_F(SettingsTest, BrokenFileFailsGet) {
  WriteFile(R"({"log_level": )");
  FileSettingsStore store(path_, "/dev/log");
  EXPECT_FALSE(store.Get());
  WriteFile(R"({"log_max_backups": "many"})");
  FileSettingsStore store2(path_, "/dev/log");
  EXPECT_FALSE(store2.Get());
}

// The first listed domain is kept and the second is dropped. Get alone must rewrite the file, as
// no Update is called.
TEST_F(SettingsTest, LegacyCertDomainsAreMigrated) {
  WriteFile(R"({"cert_domains": ["mail.example.com", "other.example.com"]})");
  FileSettingsStore store(path_, "/dev/log");
  auto s = store.Get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cert_domain, "mail.example.com");
  std::string text = *ReadFile(path_);
  EXPECT_EQ(text.find("cert_domains"), std::string::npos);
  EXPECT_NE(text.find("\"cert_domain\": \"mail.example.com\""), std::string::npos);
}

TEST(Verify, Table) {
  struct Case {
    std::string bind;
    std::string target;
    std::string syslog;
    std::string want_syslog;
    std::size_t problems;
  };
  // The last row yields two problems: the bind address has too many colons, and "a:b" from the
  // four-part syslog server fails its lookup although the server is also reset to the socket. With
  // the "file" target the syslog value is left alone, whatever it holds.
  const Case cases[] = {
      {":25", "file", "whatever", "whatever", 0},
      {"127.0.0.1:2525", "file", "", "", 0},
      {"25", "file", "", "", 1},  // bare port
      {"", "file", "", "", 1},
      {":25", "syslog", "  ", "/dev/log", 0},
      {":25", "syslog", "tcp:127.0.0.1", "/dev/log", 0},  // two parts: socket, no lookup
      {":25", "syslog", "TCP:127.0.0.1:514", "TCP:127.0.0.1:514", 0},
      {":25", "syslog", "udp:127.0.0.1:514", "udp:127.0.0.1:514", 0},
      {":25", "syslog", "udp:127.0.0.1:notaport", "udp:127.0.0.1:notaport", 1},
      {":25", "syslog", "unix:a:b", "/dev/log", 0},
      {":25", "syslog", "/run/other.sock", "/dev/log", 0},
      {"x:y:z", "syslog", "tcp:a:b:c", "/dev/log", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind + " " + c.target + " " + c.syslog);
    Settings s;
    s.smtpd_bind_address = c.bind;
    s.log_target = c.target;
    s.log_syslog_server = c.syslog;
    auto p = Problems(s, "/dev/log");
    EXPECT_EQ(p.size(), c.problems);
    EXPECT_EQ(s.log_syslog_server, c.want_syslog);
    if (c.bind == "25") {
      EXPECT_EQ(p[0], "empty or invalid smtp bind address, must be in `ip:port` format");
    }
  }
}

// The message limits are read from the file and refused when negative; 0 is allowed.
TEST(Verify, MessageLimits) {
  auto read = FromJSON(R"({"max_message_size": 1048576, "MAX_HEADER_FIELDS": 0})", Settings{});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->max_message_size, 1048576);
  EXPECT_EQ(read->max_header_fields, 0);
  EXPECT_TRUE(Problems(*read, "/dev/log").empty());
  // Sets one limit at a time to -1 through a member pointer, so each is shown to be checked by
  // itself. Exactly one problem is expected because the four limits share a single message.
  for (auto field : {&Settings::max_message_size, &Settings::max_header_fields,
                     &Settings::max_mime_parts, &Settings::max_mime_depth}) {
    Settings s;
    s.*field = -1;
    auto p = Problems(s, "/dev/log");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_NE(p[0].find("must be 0 or more"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvid::settings
