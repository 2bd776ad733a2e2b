// TOTP codes checked against oathtool, and QR codes read back with zbarimg.
#include "internal/otp/otp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/require.h"

namespace korvid::otp {
namespace {

// Runs `command` through the shell and returns its standard output without trailing line ends, so
// that it compares equal to a bare value. The exit status is dropped: a command that cannot start
// or prints nothing yields "", which callers must tell apart themselves.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Otp, CodesAgreeWithOathtoolAndSteps) {
  KORVID_REQUIRE(std::filesystem::exists("/usr/bin/oathtool"), "oathtool",
                 "scripts/install-deps installs it (scripts/deps/web.apt)");
  auto key = Generate("Korvid Archive", "ann");
  ASSERT_TRUE(key) << key.error().message();
  // 20 bytes are 160 bits, and Base32 carries 5 per character: 160 / 5 = 32, with no padding
  // needed.
  EXPECT_EQ(key->secret.size(), 32u);
  EXPECT_EQ(key->url.rfind("otpauth://totp/Korvid%20Archive:ann?secret=" + key->secret, 0), 0u)
      << key->url;

  const std::int64_t now = 1'800'000'015;  // 15 s into step 60,000,000
  // `-b` marks the secret as Base32 and `@` the time as Unix seconds.
  const std::string theirs =
      Output("oathtool --totp -b --now '@" + std::to_string(now) + "' " + key->secret);
  ASSERT_EQ(theirs.size(), 6u);
  EXPECT_EQ(Code(key->secret, now).value(), theirs);

  // One step either side is accepted and named; two steps away is not.
  const std::int64_t step = now / 30;
  EXPECT_EQ(Validate(key->secret, theirs, now).value(), step);
  // At now + 30 the current step is 60,000,001, yet the result must be 60,000,000, the step the
  // code was made for.
  EXPECT_EQ(Validate(key->secret, theirs, now + 30).value(), step);
  EXPECT_EQ(Validate(key->secret, theirs, now - 30).value(), step);
  EXPECT_EQ(Validate(key->secret, theirs, now + 60).value(), std::nullopt);
  for (std::string_view bad : {"", "12345", "1234567", "12a456"}) {
    EXPECT_EQ(Validate(key->secret, bad, now).value(), std::nullopt) << bad;
  }
  EXPECT_FALSE(Validate("not base32 !", theirs, now));

  auto again = FromURL(key->url);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->secret, key->secret);
  // One address has a secret but the wrong scheme, the other the right scheme but no secret.
  EXPECT_FALSE(FromURL("https://example.com/?secret=ABC"));
  EXPECT_FALSE(FromURL("otpauth://totp/x?issuer=y"));
}

TEST(Otp, QRCodeReadsBack) {
  KORVID_REQUIRE(std::filesystem::exists("/usr/bin/zbarimg"), "zbarimg",
                 "scripts/install-deps installs it (zbar-tools, scripts/deps/web.apt)");
  auto key = Generate("Korvid", "ann@example.com");
  ASSERT_TRUE(key);
  auto png = QRCodePNG(key->url);
  ASSERT_TRUE(png) << png.error().message();
  ASSERT_GT(png->size(), 8u);
  // The PNG signature begins with the byte 0x89, so the letters start at index 1.
  EXPECT_EQ(png->substr(1, 3), "PNG");
  const std::string path = ::testing::TempDir() + "/otp_qr_test.png";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before zbarimg opens it.
  std::ofstream(path, std::ios::binary) << *png;
  EXPECT_EQ(Output("zbarimg --quiet --raw '" + path + "'"), key->url);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace korvid::otp
