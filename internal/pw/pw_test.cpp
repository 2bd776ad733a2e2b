#include "internal/pw/pw.h"

#include <gtest/gtest.h>

#include "internal/pw/argon2_cli_testing.h"

namespace korvid::pw {
namespace {

TEST(PwTest, NewHashHasTheFixedParametersAndVerifiesOnlyItsPassword) {
  auto h = New("s3cret pässword");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->rfind("$argon2id$v=19$m=65536,t=1,p=4$", 0), 0u) << *h;
  // 16-byte salt and 32-byte key in unpadded Base64: 22 and 43 characters.
  EXPECT_EQ(h->size(), std::string("$argon2id$v=19$m=65536,t=1,p=4$").size() + 22 + 1 + 43);
  EXPECT_TRUE(Verify("s3cret pässword", *h).value());
  EXPECT_FALSE(Verify("s3cret passw0rd", *h).value());
  EXPECT_FALSE(Verify("", *h).value());
  EXPECT_TRUE(testing::IndependentlyVerified("s3cret pässword", *h)) << *h;
  EXPECT_FALSE(testing::IndependentlyVerified("wrong", *h));
  // Two hashes of one password differ by their salt.
  EXPECT_NE(*h, New("s3cret pässword").value());
}

TEST(PwTest, VerifyUsesTheParametersWrittenInTheHash) {
  // Made by the reference tool with 3 iterations, 1 MiB, 2 lanes and a 24-byte key.
  std::string phc = testing::RunArgon2Cli("hunter2", "saltsaltsalt", 1024, 3, 2, 24);
  ASSERT_EQ(phc.rfind("$argon2id$v=19$m=1024,t=3,p=2$", 0), 0u) << phc;
  EXPECT_TRUE(Verify("hunter2", phc).value());
  EXPECT_FALSE(Verify("hunter3", phc).value());
}

TEST(PwTest, MalformedHashes) {
  // Fewer than six parts: no match, no error (an empty hash, a foreign format).
  for (std::string_view h : {"", "plain", "$2y$10$abcdefghijk", "$argon2id$v=19$m=65536"}) {
    auto r = Verify("x", h);
    ASSERT_TRUE(r) << h;
    EXPECT_FALSE(*r) << h;
  }
  // Unreadable parts are errors.
  for (std::string_view h : {"$argon2id$v=19$m=a,t=1,p=4$c2FsdHNhbHQ$aGFzaA",
                             "$argon2id$v=19$t=1,m=65536,p=4$c2FsdHNhbHQ$aGFzaA",
                             "$argon2id$v=19$m=65536,t=1,p=4$c2F*dHNhbHQ$aGFzaA",
                             "$argon2id$v=19$m=65536,t=1,p=4$c2FsdHNhbHQ$a",
                             "$argon2id$v=19$m=65536,t=1,p=4$c2FsdHNhbHQ$",
                             "$argon2id$v=19$m=99999999,t=1,p=4$c2FsdHNhbHQ$aGFzaA"}) {
    EXPECT_FALSE(Verify("x", h)) << h;
  }
}

TEST(PwTest, Base64RoundTrip) {
  for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                        std::string("\0\xff\x10\x80", 4)}) {
    auto enc = Base64Encode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    EXPECT_EQ(Base64Decode(enc).value(), s);
  }
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8");
  EXPECT_EQ(Base64Decode("aGVsbG8=").value(), "hello");
  EXPECT_FALSE(Base64Decode("aGVsbG9"));  // non-zero trailing bits
}

}  // namespace
}  // namespace korvid::pw
