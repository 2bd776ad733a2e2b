#include "internal/encomp/encomp.h"

#include <libdeflate.h>
#include <nettle/pbkdf2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "corekit/random.h"

namespace korvid::encomp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMagic = "Salted__";
constexpr std::size_t kSaltLen = 8;
constexpr std::size_t kHeaderLen = 16;  // magic + salt
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kIvLen = 16;
constexpr std::size_t kBlockLen = 16;

// Matched whole; the last three also match as the part before the first "/".
constexpr std::array<std::string_view, 20> kNotCompressed = {
    "application/octet-stream",
    "application/vnd.microsoft.portable-executable",
    "application/vnd.debian.binary-package",
    "image",
    "audio",
    "video",
    "application/x-zip",
    "application/x-zip-compressed",
    "application/zip",
    "application/x-gzip",
    "application/gzip",
    "application/x-bzip2",
    "application/bzip2",
    "application/x-freearc",
    "application/freearc",
    "application/x-7z-compressed",
    "application/7z",
    "application/pdf",
    "application/java-archive",
    "application/vnd.rar",
};

bool NotCompressed(std::string_view type) {
  return std::find(kNotCompressed.begin(), kNotCompressed.end(), type) != kNotCompressed.end();
}

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Key material derived for one blob; wiped when it goes out of scope.
struct KeyIv {
  std::uint8_t bytes[kKeyLen + kIvLen];
  ~KeyIv() { OPENSSL_cleanse(bytes, sizeof bytes); }
  const std::uint8_t* key() const { return bytes; }
  const std::uint8_t* iv() const { return bytes + kKeyLen; }
};

void DeriveKeyIv(std::string_view secret_key, const std::uint8_t* salt, KeyIv* out) {
  pbkdf2_hmac_sha256(secret_key.size(), reinterpret_cast<const std::uint8_t*>(secret_key.data()),
                     kPbkdf2Iterations, kSaltLen, salt, sizeof out->bytes, out->bytes);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::uint8_t* Bytes(std::string& s, std::size_t offset = 0) {
  return reinterpret_cast<std::uint8_t*>(s.data() + offset);
}
const std::uint8_t* Bytes(std::string_view s, std::size_t offset = 0) {
  return reinterpret_cast<const std::uint8_t*>(s.data() + offset);
}

// zlib counts in uInt; feeding it at most this much at a time keeps large inputs correct.
constexpr std::size_t kZChunk = 1u << 30;

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

}  // namespace

bool DoCompress(std::string_view media_type) {
  if (media_type.empty()) return true;
  if (NotCompressed(media_type)) return false;
  auto slash = media_type.find('/');
  if (slash != std::string_view::npos && NotCompressed(media_type.substr(0, slash))) return false;
  return true;
}

Result<Compressed> Compress(std::string_view name, std::string_view media_type,
                            std::string_view content) {
  if (!DoCompress(media_type)) return Compressed{false, std::string(content)};
  if (name.find('\0') != std::string_view::npos) return Fail("invalid gzip file name");

  // A compressor serves one call: allocating it costs nothing measurable beside level-9
  // compression, and no thread keeps its tables afterwards.
  Compressor owned(libdeflate_alloc_compressor(9));
  libdeflate_compressor* compressor = owned.get();
  if (compressor == nullptr) return Fail("failed in initializing gzip writer");

  // The gzip wrapper is written here around libdeflate's raw deflate data: a 10-byte header
  // with the name flag, the NUL-terminated name, the data, then CRC-32 and the size mod 2^32.
  const std::size_t head = 10 + name.size() + 1;
  std::string out;
  out.resize(head + libdeflate_deflate_compress_bound(compressor, content.size()) + 8);
  std::uint8_t* p = Bytes(out);
  p[0] = 0x1f;
  p[1] = 0x8b;
  p[2] = 8;     // deflate
  p[3] = 0x08;  // FNAME
  PutLe32(p + 4, static_cast<std::uint32_t>(std::time(nullptr)));
  p[8] = 2;  // the slowest, best compressing setting was used
  p[9] = 3;  // Unix
  std::memcpy(p + 10, name.data(), name.size());
  p[10 + name.size()] = 0;

  std::size_t n = libdeflate_deflate_compress(compressor, content.data(), content.size(), p + head,
                                              out.size() - head - 8);
  if (n == 0) return Fail("failed in gzip compression: output does not fit");
  std::uint8_t* tail = p + head + n;
  PutLe32(tail, libdeflate_crc32(0, content.data(), content.size()));
  PutLe32(tail + 4, static_cast<std::uint32_t>(content.size()));
  out.resize(head + n + 8);
  return Compressed{true, std::move(out)};
}

Result<std::string> Decompress(std::string_view gzip) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Fail("failed in initializing gzip reader");
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, inflateEnd);

  std::string out;
  out.resize(std::max<std::size_t>(gzip.size() * 4, 4096));
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  bool member_done = false;
  for (;;) {
    if (zs.avail_in == 0 && in_pos < gzip.size()) {
      std::size_t n = std::min(gzip.size() - in_pos, kZChunk);
      zs.next_in = const_cast<Bytef*>(Bytes(gzip, in_pos));
      zs.avail_in = static_cast<uInt>(n);
      in_pos += n;
    }
    if (out_pos == out.size()) out.resize(out.size() * 2);
    std::size_t room = std::min(out.size() - out_pos, kZChunk);
    zs.next_out = Bytes(out, out_pos);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out_pos += room - zs.avail_out;
    if (rc == Z_STREAM_END) {
      std::size_t left = zs.avail_in + (gzip.size() - in_pos);
      if (left == 0) {
        member_done = true;
        break;
      }
      // Another member may follow, as `cat a.gz b.gz` produces; anything else is garbage.
      std::string_view rest = gzip.substr(gzip.size() - left);
      if (rest.size() < 2 || static_cast<unsigned char>(rest[0]) != 0x1f ||
          static_cast<unsigned char>(rest[1]) != 0x8b) {
        return Fail("failed in gzip decompression: trailing data after gzip stream");
      }
      if (inflateReset(&zs) != Z_OK) return Fail("failed in gzip decompression: reset");
      continue;
    }
    if (rc == Z_BUF_ERROR) {
      // No progress possible: either the output is full (grow it) or the input ran out.
      if (zs.avail_out == 0) continue;
      break;
    }
    if (rc != Z_OK) {
      return Fail("failed in gzip decompression: {}", zs.msg ? zs.msg : "invalid data");
    }
  }
  if (!member_done) return Fail("failed in gzip decompression: unexpected end of stream");
  out.resize(out_pos);
  return out;
}

Result<std::string> Encrypt(std::string_view secret_key, std::string_view plaintext) {
  if (secret_key.empty()) return Fail("EMPTY_SECRET_KEY");
  auto salt = GenRandomBytes(kSaltLen);
  if (!salt) return Fail(salt.error().Wrap("failed in generating salt"));

  KeyIv kiv;
  DeriveKeyIv(secret_key, Bytes(*salt), &kiv);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, kiv.key(), kiv.iv()) != 1) {
    return Fail("failed in setting up cipher: {}", OpenSSLError());
  }
  std::string out;
  out.resize(kHeaderLen + plaintext.size() + kBlockLen - plaintext.size() % kBlockLen);
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  std::memcpy(out.data() + kMagic.size(), salt->data(), kSaltLen);

  std::size_t pos = kHeaderLen;
  std::size_t in_pos = 0;
  // EVP counts in int; large inputs go in pieces.
  constexpr std::size_t kPiece = 1u << 30;
  while (in_pos < plaintext.size()) {
    std::size_t n = std::min(plaintext.size() - in_pos, kPiece);
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), Bytes(out, pos), &len, Bytes(plaintext, in_pos),
                          static_cast<int>(n)) != 1) {
      return Fail("failed in encrypting: {}", OpenSSLError());
    }
    pos += static_cast<std::size_t>(len);
    in_pos += n;
  }
  int len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), Bytes(out, pos), &len) != 1) {
    return Fail("failed in encrypting: {}", OpenSSLError());
  }
  pos += static_cast<std::size_t>(len);
  if (pos != out.size()) return Fail("failed in encrypting: unexpected output length");
  return out;
}

Result<std::string> Decrypt(std::string_view secret_key, std::string_view blob) {
  if (secret_key.empty()) return Fail("EMPTY_SECRET_KEY");
  if (blob.size() < kHeaderLen) return Fail("data too short");
  if (blob.substr(0, kMagic.size()) != kMagic) {
    return Fail("not an encrypted blob: \"Salted__\" header missing");
  }
  std::string_view body = blob.substr(kHeaderLen);
  if (body.empty() || body.size() % kBlockLen != 0) {
    return Fail("failed in decrypting: length is not a whole number of cipher blocks");
  }

  KeyIv kiv;
  DeriveKeyIv(secret_key, Bytes(blob, kMagic.size()), &kiv);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, kiv.key(), kiv.iv()) != 1) {
    return Fail("failed in setting up cipher: {}", OpenSSLError());
  }
  std::string out;
  out.resize(body.size() + kBlockLen);
  std::size_t pos = 0;
  std::size_t in_pos = 0;
  constexpr std::size_t kPiece = 1u << 30;
  while (in_pos < body.size()) {
    std::size_t n = std::min(body.size() - in_pos, kPiece);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), Bytes(out, pos), &len, Bytes(body, in_pos),
                          static_cast<int>(n)) != 1) {
      return Fail("failed in decrypting: {}", OpenSSLError());
    }
    pos += static_cast<std::size_t>(len);
    in_pos += n;
  }
  int len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(out, pos), &len) != 1) {
    ERR_clear_error();
    return Fail("failed in decrypting: bad padding (wrong key or corrupt blob)");
  }
  pos += static_cast<std::size_t>(len);
  out.resize(pos);
  return out;
}

Result<Sealed> CompressAndEncrypt(std::string_view secret_key, std::string_view name,
                                  std::string_view media_type, std::string_view content) {
  const auto start = Clock::now();
  auto payload = Compress(name, media_type, content);
  if (!payload) return Fail(payload.error());
  Sealed sealed;
  sealed.compressed = payload->compressed;
  const auto compressed_at = Clock::now();
  sealed.compression_time = compressed_at - start;
  if (secret_key.empty()) return Fail("EMPTY_SECRET_KEY");

  auto blob = Encrypt(secret_key, payload->data);
  if (!blob) return Fail(blob.error());
  sealed.encryption_time = Clock::now() - compressed_at;
  sealed.encrypted = true;
  sealed.blob = std::move(*blob);
  return sealed;
}

Result<std::string> DecompressAndDecrypt(std::string_view secret_key, bool compressed,
                                         std::string_view blob) {
  auto plain = Decrypt(secret_key, blob);
  if (!plain) return Fail(plain.error());
  if (!compressed) return plain;
  return Decompress(*plain);
}

std::string ContentSHA256(std::string_view content) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(content.data(), content.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xf];
  }
  return hex;
}

}  // namespace korvid::encomp
