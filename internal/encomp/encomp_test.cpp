/*
 * Exercises the sealing functions by round trips, by fixed digests and byte offsets, and by
 * exchange with the openssl, gzip and gunzip command-line tools. The plain tests build content
 * with two helpers, one for compressible text and one for incompressible bytes, and pass it
 * through sealing and opening in memory. Damaged input is made by editing or cutting a valid blob
 * or gzip stream, then matched against a piece of the error text. The tool tests share a fixture
 * that gives each test its own temp directory: blobs are written there, shell commands run on
 * them, and the resulting files are read back and compared.
 */
#include "internal/encomp/encomp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "corekit/files.h"
#include "corekit/random.h"

namespace korvid::encomp {
namespace {

namespace fs = std::filesystem;

// The tool tests put this key between single quotes in shell commands, so it must not contain a
// single quote; the spaces, "&" and "!" check that it passes through unchanged.
constexpr std::string_view kKey = "s3cr3t-Key with spaces & symbols!";

// Appends numbered lines until the size is reached, then cuts the last one to fit. The text is the
// same on each run and compresses well. Size 100 takes two lines of 71 bytes, cut from 142 to 100;
// size 0 gives an empty string.
std::string MailLikeText(std::size_t size) {
  std::string s;
  int i = 0;
  while (s.size() < size) {
    s += fmt::format("Line {}: the quarterly report is attached, please review it by Friday.\r\n",
                     i++);
  }
  s.resize(size);
  return s;
}

// A fatal assertion cannot be used in a function that returns a value, so a failed draw is
// recorded here and the caller goes on with an empty string.
std::string RandomBytes(std::size_t n) {
  auto r = GenRandomBytes(n);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

TEST(DoCompressTest, MediaTypes) {
  struct Case {
    std::string_view type;
    bool compress;
  } cases[] = {
      {"", true},
      {"text/plain", true},
      {"text/html", true},
      {"message/rfc822", true},
      {"application/msword", true},
      {"application/octet-stream", false},
      {"application/pdf", false},
      {"application/zip", false},
      {"application/x-7z-compressed", false},
      {"application/vnd.rar", false},
      {"application/vnd.debian.binary-package", false},
      {"image/png", false},
      {"image/svg+xml", false},
      {"audio/mpeg", false},
      {"video/mp4", false},
      {"image", false},
      // Parameters are not stripped, so the exact-match entries no longer match ...
      {"application/pdf; name=a.pdf", true},
      // ... but a whole top-level type still does.
      {"image/png; name=a.png", false},
      // Only the part before the first "/" counts, and only the three top-level entries.
      {"application", true},
      {"imagery/x", true},
      {"Image/png", true},  // compared as given; the parser hands over lower case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DoCompress(c.type), c.compress) << "media type: " << c.type;
  }
}

TEST(EncompTest, RoundTripAcrossSizesAndTypes) {
  // The sizes sit on and around the AES block size of 16, where padding changes length, and then
  // go well beyond it. Size 0 must still give a blob that opens.
  for (std::size_t size : {0, 1, 15, 16, 17, 31, 32, 4096, 200 * 1024}) {
    for (std::string_view type : {"", "image/png"}) {
      std::string content = type.empty() ? MailLikeText(size) : RandomBytes(size);
      auto sealed = CompressAndEncrypt(kKey, "123456789", type, content);
      ASSERT_TRUE(sealed) << sealed.error().message();
      EXPECT_EQ(sealed->compressed, type.empty());
      EXPECT_TRUE(sealed->encrypted);
      EXPECT_TRUE(sealed->blob.starts_with("Salted__"));
      // The magic text and the salt take 16 bytes; the rest must be whole cipher blocks.
      EXPECT_EQ((sealed->blob.size() - 16) % 16, 0u);
      auto back = DecompressAndDecrypt(kKey, sealed->compressed, sealed->blob);
      ASSERT_TRUE(back) << back.error().message() << " size=" << size;
      EXPECT_EQ(*back, content) << "size=" << size << " type=" << type;
    }
  }
}

TEST(EncompTest, UncompressedPayloadIsTheRawContentAndPaddingIsAlwaysAdded) {
  // A payload that is a whole number of blocks gets a full block of padding.
  std::string png = "\x89PNG\r\n\x1a\n" + RandomBytes(24);
  // The signature is 8 bytes and the random part 24, exactly two blocks. The size expected below,
  // 32 bytes plus 16 of padding, holds only for this length, so a failed random draw stops the
  // test here.
  ASSERT_EQ(png.size(), 32u);
  auto sealed = CompressAndEncrypt(kKey, "200001", "image/png", png);
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(sealed->compressed);
  EXPECT_EQ(sealed->blob.size(), 16u + 48u);
  auto plain = Decrypt(kKey, sealed->blob);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, png);
}

TEST(EncompTest, SameContentGivesDifferentBlobs) {
  std::string content = MailLikeText(1000);
  auto a = CompressAndEncrypt(kKey, "x", "", content);
  auto b = CompressAndEncrypt(kKey, "x", "", content);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->blob, b->blob);
  // The salt is compared by itself, at bytes 8 to 15, because the gzip header holds a time: two
  // blobs could differ through that alone.
  EXPECT_NE(a->blob.substr(8, 8), b->blob.substr(8, 8)) << "salt must be fresh";
  EXPECT_EQ(*DecompressAndDecrypt(kKey, true, a->blob), content);
  EXPECT_EQ(*DecompressAndDecrypt(kKey, true, b->blob), content);
}

// The digest is stored beside each attachment: its text form is part of the file format.
TEST(EncompTest, ContentSHA256IsLowerCaseHex) {
  EXPECT_EQ(ContentSHA256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ContentSHA256("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(EncompTest, EmptySecretKey) {
  auto sealed = CompressAndEncrypt("", "x", "", "hello");
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().Is("EMPTY_SECRET_KEY"));
  // A properly sealed blob leaves the empty key as the one thing wrong in the opening call.
  auto good = CompressAndEncrypt(kKey, "x", "", "hello");
  ASSERT_TRUE(good);
  auto back = DecompressAndDecrypt("", true, good->blob);
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().Is("EMPTY_SECRET_KEY"));
}

TEST(EncompTest, BadBlobsAreRejected) {
  auto good = CompressAndEncrypt(kKey, "x", "", MailLikeText(5000));
  ASSERT_TRUE(good);
  std::string flipped = good->blob;
  flipped[flipped.size() - 1] ^= 0x55;  // breaks the padding of the last block
  std::string flipped_body = good->blob;
  // Byte 40 lies in the second cipher block. In CBC the flip garbles payload bytes 16 to 31 and
  // turns one bit of byte 40, while the last block with its padding stays intact. The gzip header
  // with the name "x" ends at byte 12, so the damage falls in the compressed data.
  flipped_body[40] ^= 0x01;  // decrypts with valid padding but corrupts the gzip stream
  struct Case {
    std::string name;
    std::string key;
    std::string blob;
    std::string want;  // substring of the error
  } cases[] = {
      {"empty", std::string(kKey), "", "data too short"},
      {"15 bytes", std::string(kKey), "Salted__1234567", "data too short"},
      {"no magic", std::string(kKey), "Peppered" + good->blob.substr(8), "Salted__"},
      {"header only", std::string(kKey), good->blob.substr(0, 16), "cipher blocks"},
      {"truncated mid-block", std::string(kKey), good->blob.substr(0, good->blob.size() - 5),
       "cipher blocks"},
      {"wrong key", "another key", good->blob, "decrypt"},
      {"flipped last byte", std::string(kKey), flipped, "decrypt"},
      {"corrupt body", std::string(kKey), flipped_body, "gzip"},
  };
  for (const auto& c : cases) {
    auto r = DecompressAndDecrypt(c.key, true, c.blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

TEST(DecompressTest, StreamsAndErrors) {
  auto one = Compress("a", "", "first member\n");
  auto two = Compress("b", "", "second member\n");
  ASSERT_TRUE(one && two);
  auto both = Decompress(one->data + two->data);
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(*both, "first member\nsecond member\n");

  auto empty_content = Compress("empty", "", "");
  ASSERT_TRUE(empty_content);
  // The fallback "x" differs from the expected empty string, so an error cannot pass for empty
  // content.
  EXPECT_EQ(Decompress(empty_content->data).value_or("x"), "");

  // A gzip member ends with 8 bytes: the CRC-32, then the size. Cutting 4 bytes removes the size,
  // and the sixth byte from the end belongs to the CRC, so flipping it leaves data and size
  // intact.
  struct Case {
    std::string name;
    std::string data;
  } bad[] = {
      {"empty input", ""},
      {"truncated", one->data.substr(0, one->data.size() - 4)},
      {"trailing garbage", one->data + "junk"},
      {"not gzip", "plain text, not a gzip stream"},
      {"bad crc",
       [&] {
         std::string d = one->data;
         d[d.size() - 6] ^= 0x01;
         return d;
       }()},
  };
  for (const auto& c : bad) {
    auto r = Decompress(c.data);
    EXPECT_FALSE(r) << c.name;
  }
}

// DecompressAndDecrypt inflates the decrypted payload piece by piece: member boundaries, the end
// of the stream and errors may fall anywhere inside or across those pieces, and the size read
// from the last member's trailer is only a hint.
TEST(DecompressAndDecryptTest, StreamedPayloads) {
  auto big = Compress("a", "", RandomBytes(300 * 1024));  // stored blocks, ends past 256 KiB
  auto small = Compress("b", "", "second member\n");
  auto zeros = Compress("z", "", std::string(30 << 20, '\0'));  // ~1000:1
  ASSERT_TRUE(big && small && zeros);
  // Gives the expected content back from the gzip stream, since the random bytes put into the
  // first stream are not kept.
  auto content = [](const Compressed& c) { return Decompress(c.data).value_or("x"); };
  struct Case {
    std::string name;
    std::string payload;
    std::string want;  // the content, or a substring of the error when `fails`
    bool fails = false;
  } cases[] = {
      {"member boundary across pieces, trailer hint of the small last member",
       big->data + small->data, content(*big) + "second member\n"},
      {"highly compressible", zeros->data, std::string(30 << 20, '\0')},
      {"garbage after the stream", big->data + "junk", "trailing data", true},
      {"a second member cut short", small->data + big->data.substr(0, 1000), "end of stream",
       true},
      {"truncated in the first piece", big->data.substr(0, 100), "end of stream", true},
      {"not gzip", "plain text, not a gzip stream", "gzip", true},
  };
  for (const auto& c : cases) {
    // Encrypting a ready-made payload directly allows joined, cut or non-gzip payloads, which
    // sealing ordinary content would not produce.
    auto blob = Encrypt(kKey, c.payload);
    ASSERT_TRUE(blob) << c.name;
    auto r = DecompressAndDecrypt(kKey, true, *blob);
    if (c.fails) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message().find(c.want), std::string::npos)
          << c.name << ": " << r.error().message();
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // Comparing inside a boolean check keeps a failure from printing up to 30 MiB of content;
      // the size is reported instead.
      EXPECT_TRUE(*r == c.want) << c.name << ": " << r->size() << " bytes";
    }
  }
}

// Interoperability with the standard tools: every blob must open without this program, and
// blobs made by the tools must open with it.
class OpenSSLInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/encomp-test-XXXXXX";
    // A fatal failure here keeps the test body from running, so no command is run with an empty
    // directory name.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a shell command in the temp directory; returns its exit status.
  int Sh(const std::string& cmd) {
    // Each call starts a new shell, so the change of directory must be part of the command.
    // Callers compare the result with 0 only.
    std::string full = fmt::format("cd '{}' && {}", dir_.string(), cmd);
    return std::system(full.c_str());
  }
  std::string Path(std::string_view name) const { return (dir_ / name).string(); }
  // The parameters are written out instead of being taken from the constant in the header, so a
  // change to the stored format makes the tool tests fail.
  static std::string OpenSSLDec() {
    return fmt::format("openssl enc -d -aes-256-cbc -pbkdf2 -iter 10000 -md sha256 -pass 'pass:{}'",
                       kKey);
  }

  fs::path dir_;
};

TEST_F(OpenSSLInteropTest, KorvidBlobOpensWithOpenSSLAndGunzipNamesTheFile) {
  std::string mail = MailLikeText(30000);
  auto sealed = CompressAndEncrypt(kKey, "1234567.eml", "", mail);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(WriteFileAtomic(Path("1234567.eml.gz.enc"), sealed->blob, 0600));

  ASSERT_EQ(Sh(OpenSSLDec() + " -in 1234567.eml.gz.enc -out payload.gz"), 0);
  ASSERT_EQ(Sh("gunzip -c payload.gz > plain.out"), 0);
  EXPECT_EQ(ReadFile(Path("plain.out")).value_or(""), mail);

  // gunzip -N restores the name stored in the gzip header.
  ASSERT_EQ(Sh("mkdir n && mv payload.gz n/anything.gz && cd n && gunzip -N anything.gz"), 0);
  EXPECT_EQ(ReadFile(Path("n/1234567.eml")).value_or(""), mail);
}

// The gzip wrapper is written by hand around the deflate data, so its fields, the CRC-32 and the
// size are checked by gunzip on content that spans many deflate blocks, on incompressible content
// (stored blocks) and on empty content.
TEST_F(OpenSSLInteropTest, GzipOfLargeAndEmptyContentOpensWithGunzipAndKorvid) {
  struct Case {
    std::string name;
    std::string content;
  } cases[] = {
      {"300001", MailLikeText(300 * 1024 + 7)},
      {"300002", RandomBytes(100 * 1024)},
      {"300003", ""},
      // Tens of MB: the gzip member is written into the blob and encrypted over itself.
      {"300004", MailLikeText(40 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two clock readings bracket the call; the time in the gzip header, in whole seconds, must
    // lie between them.
    const auto before = std::time(nullptr);
    auto sealed = CompressAndEncrypt(kKey, c.name, "", c.content);
    const auto after = std::time(nullptr);
    ASSERT_TRUE(sealed) << sealed.error().message();
    ASSERT_TRUE(sealed->compressed);

    auto back = DecompressAndDecrypt(kKey, true, sealed->blob);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == c.content) << "our reader: " << back->size() << " bytes";

    auto payload = Decrypt(kKey, sealed->blob);
    ASSERT_TRUE(payload);
    const std::string& gz = *payload;
    // The least possible size is a 10-byte header, the name with its zero byte and the 8-byte
    // trailer: 25 for a six-character name. It must hold before the fixed offsets below are read.
    ASSERT_GE(gz.size(), 10 + c.name.size() + 1 + 8);
    // Plain char may be signed, and 0x8b would then compare as a negative number.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(gz[i]); };
    EXPECT_EQ(byte(0), 0x1f);
    EXPECT_EQ(byte(1), 0x8b);
    EXPECT_EQ(byte(2), 8) << "CM deflate";
    EXPECT_EQ(byte(3), 0x08) << "FLG: only FNAME";
    // The time is stored lowest byte first: 78 56 34 12 reads as 0x12345678. The top byte is
    // widened before the shift so that a value of 0x80 or more does not run into the sign of an
    // int.
    const std::time_t mtime = byte(4) | byte(5) << 8 | byte(6) << 16 | std::time_t{byte(7)} << 24;
    EXPECT_GE(mtime, before);
    EXPECT_LE(mtime, after);
    EXPECT_EQ(byte(8), 2) << "XFL: maximum compression";
    EXPECT_EQ(byte(9), 3) << "OS: Unix";
    EXPECT_EQ(gz.substr(10, c.name.size() + 1), c.name + std::string(1, '\0'));

    const std::string enc = c.name + ".gz.enc";
    ASSERT_TRUE(WriteFileAtomic(Path(enc), sealed->blob, 0600));
    // The shell reports the status of gunzip, the last command of the pipe; a failure of openssl
    // has to show in the content comparison.
    ASSERT_EQ(Sh(OpenSSLDec() + " -in " + enc + " | gunzip -c > plain.out"), 0);
    // One case has empty content, so the fallback must be non-empty or an unreadable file would
    // count as a match.
    EXPECT_TRUE(ReadFile(Path("plain.out")).value_or("x") == c.content) << "gunzip -c";
    ASSERT_EQ(Sh(OpenSSLDec() + " -in " + enc + " -out n.gz && gunzip -N n.gz"), 0);
    EXPECT_TRUE(ReadFile(Path(c.name)).value_or("x") == c.content) << "gunzip -N";
  }
}

TEST_F(OpenSSLInteropTest, UncompressedAttachmentOpensWithOpenSSLAlone) {
  struct Case {
    std::string media_type;
    std::string content;
  } cases[] = {
      {"image/png", "\x89PNG\r\n\x1a\n" + RandomBytes(5000)},
      // Tens of MB go from the caller's buffer straight into the cipher.
      {"application/zip", "PK\x03\x04" + RandomBytes((24 << 20) + 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media_type);
    auto sealed = CompressAndEncrypt(kKey, "987654321", c.media_type, c.content);
    ASSERT_TRUE(sealed);
    EXPECT_FALSE(sealed->compressed);
    // Padding fills up to the next multiple of 16 and is never zero. The PNG case has 5008 bytes,
    // a whole number of blocks, and gives 16 + 5008 + 16 = 5040; the zip case leaves a remainder
    // of 9 and gets 7 bytes.
    EXPECT_EQ(sealed->blob.size(), 16 + c.content.size() + 16 - c.content.size() % 16);
    auto back = DecompressAndDecrypt(kKey, false, sealed->blob);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == c.content) << "our reader";
    ASSERT_TRUE(WriteFileAtomic(Path("987654321.att.nocomp.enc"), sealed->blob, 0600));
    ASSERT_EQ(Sh(OpenSSLDec() + " -in 987654321.att.nocomp.enc -out raw.bin"), 0);
    EXPECT_TRUE(ReadFile(Path("raw.bin")).value_or("") == c.content) << "openssl";
  }
}

TEST_F(OpenSSLInteropTest, OpenSSLBlobOverGzipIsReadByKorvid) {
  std::string mail = MailLikeText(12345);
  ASSERT_TRUE(WriteFileAtomic(Path("555555.eml"), mail, 0600));
  // With -c gzip leaves its input file in place, which the second command needs.
  ASSERT_EQ(Sh(fmt::format("gzip -9 -N -c 555555.eml | openssl enc -aes-256-cbc -pbkdf2 -iter "
                           "10000 -md sha256 -salt -pass 'pass:{}' -out tool.enc",
                           kKey)),
            0);
  ASSERT_EQ(Sh(fmt::format("openssl enc -aes-256-cbc -pbkdf2 -iter 10000 -md sha256 -salt "
                           "-pass 'pass:{}' -in 555555.eml -out tool-nocomp.enc",
                           kKey)),
            0);
  auto blob = ReadFile(Path("tool.enc"));
  ASSERT_TRUE(blob);
  auto back = DecompressAndDecrypt(kKey, true, *blob);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, mail);

  auto raw = ReadFile(Path("tool-nocomp.enc"));
  ASSERT_TRUE(raw);
  // The flag must be false here, as the tool encrypted the mail without gzip and nothing is to be
  // inflated.
  auto plain = DecompressAndDecrypt(kKey, false, *raw);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, mail);
}

}  // namespace
}  // namespace korvid::encomp
