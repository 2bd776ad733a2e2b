/*
 * Checks which source of a secret wins and how secrets given as arguments are masked. The first
 * test drives ResolveSecret and ReadSecretFile with one temporary file and one environment
 * variable; it changes the file's mode and later deletes it, so its steps depend on their order.
 * The second hands HideArgumentValues an argument vector and compares what is left in place.
 */
#include "cmd/import/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace korvid::importer {
namespace {

TEST(SecretsTest, FileThenFlagThenEnvironment) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvid-secret-XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  ::close(fd);
  const std::string file = tmpl;
  std::ofstream(file) << "  from-file \nsecond line ignored\n";
  ::setenv("KORVID_TEST_SECRET", "from-env\n", 1);

  struct Case {
    SecretSource source;
    std::string want;
  };
  // Each row takes away the source that won in the row before, which proves the order. The file's
  // first line, "  from-file ", must come back without its spaces.
  const std::vector<Case> cases = {
      {{"token", file, "from-flag", "KORVID_TEST_SECRET"}, "from-file"},
      {{"token", "", "from-flag", "KORVID_TEST_SECRET"}, "from-flag"},
      {{"token", "", "", "KORVID_TEST_SECRET"}, "from-env"},
      {{"token", "", "", "KORVID_TEST_UNSET_SECRET"}, ""},
  };
  for (const auto& tc : cases) {
    std::string warning;
    auto got = ResolveSecret(tc.source, &warning);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tc.want);
    EXPECT_EQ(warning.empty(), tc.want != "from-flag") << "only the command line is warned of";
    // An empty string would be found at position 0 of every warning, so the last row looks for a
    // control byte instead.
    EXPECT_EQ(warning.find(tc.want.empty() ? "\x01" : tc.want), std::string::npos);
  }

  std::string warning;
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(ReadSecretFile(file, &warning));
  EXPECT_THAT(warning, ::testing::HasSubstr("may be read by others"));
  warning.clear();
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(ReadSecretFile(file, &warning));
  EXPECT_EQ(warning, "");
  ::unlink(file.c_str());

  // The file was unlinked just above while a flag value is present, so falling through would
  // wrongly succeed with "from-flag".
  auto missing = ResolveSecret({"API token", file, "from-flag", ""});
  ASSERT_FALSE(missing) << "a named file that is gone is an error, not a fallback";
  ::setenv("KORVID_TEST_SECRET", "two\r\nlines", 1);
  // A line end inside the value is refused, unlike the trailing one of "from-env\n", which is
  // dropped.
  auto split = ResolveSecret({"API token", "", "", "KORVID_TEST_SECRET"});
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message().find("two"), std::string::npos) << "no secret in errors";
  ::unsetenv("KORVID_TEST_SECRET");
}

TEST(SecretsTest, FlagValuesAreBlankedInTheArguments) {
  std::vector<std::string> args = {"korvid-import",
                                   "--api-token",
                                   "sekrit1",
                                   "imap",
                                   "--host",
                                   "h",
                                   "-dovecot-master-password=sekrit2",
                                   "--api-token-file",
                                   "f",
                                   "--",
                                   "--api-token"};
  // The pointers lead into the strings of `args`, so masking overwrites those bytes without
  // changing a length: "sekrit1" becomes seven x's.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  HideArgumentValues(static_cast<int>(argv.size()), argv.data(),
                     {"--api-token", "--dovecot-master-password"});
  std::string all;
  for (char* a : argv) all += std::string(a) + " ";
  EXPECT_EQ(all,
            "korvid-import --api-token xxxxxxx imap --host h -dovecot-master-password=xxxxxxx "
            "--api-token-file f -- --api-token ");
}

}  // namespace
}  // namespace korvid::importer
