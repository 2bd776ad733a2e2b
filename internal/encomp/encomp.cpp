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

// Sets the size of `s` to `n` without writing the bytes it adds. Pages of a large buffer that
// are never written never become resident, so reserving for the worst case costs only the
// address space.
void ResizeUninit(std::string& s, std::size_t n) {
  s.resize_and_overwrite(n, [](char*, std::size_t len) { return len; });
}

std::uint32_t GetLe32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The gzip header with the name flag and the NUL-terminated name: 10 + name + 1 bytes.
std::size_t GzipHeaderLen(std::string_view name) { return 10 + name.size() + 1; }

void PutGzipHeader(std::string_view name, std::uint8_t* p) {
  p[0] = 0x1f;
  p[1] = 0x8b;
  p[2] = 8;     // deflate
  p[3] = 0x08;  // FNAME
  PutLe32(p + 4, static_cast<std::uint32_t>(std::time(nullptr)));
  p[8] = 2;  // the slowest, best compressing setting was used
  p[9] = 3;  // Unix
  std::memcpy(p + 10, name.data(), name.size());
  p[10 + name.size()] = 0;
}

// Writes a whole gzip member of `content` at `out`, which has room for GzipBound bytes; returns
// the member's length. The wrapper is written here around libdeflate's raw deflate data: the
// header, the data, then CRC-32 and the size mod 2^32.
Result<std::size_t> GzipInto(libdeflate_compressor* compressor, std::string_view name,
                             std::string_view content, std::uint8_t* out, std::size_t room) {
  const std::size_t head = GzipHeaderLen(name);
  PutGzipHeader(name, out);
  std::size_t n = libdeflate_deflate_compress(compressor, content.data(), content.size(),
                                              out + head, room - head - 8);
  if (n == 0) return Fail("failed in gzip compression: output does not fit");
  std::uint8_t* tail = out + head + n;
  PutLe32(tail, libdeflate_crc32(0, content.data(), content.size()));
  PutLe32(tail + 4, static_cast<std::uint32_t>(content.size()));
  return head + n + 8;
}

std::size_t GzipBound(libdeflate_compressor* compressor, std::string_view name,
                      std::size_t content_size) {
  return GzipHeaderLen(name) + libdeflate_deflate_compress_bound(compressor, content_size) + 8;
}

// A fresh salt written as the blob header at `out` (16 bytes), and a cipher keyed from it.
Result<CipherCtx> BeginSeal(std::string_view secret_key, std::uint8_t* out) {
  auto salt = GenRandomBytes(kSaltLen);
  if (!salt) return Fail(salt.error().Wrap("failed in generating salt"));
  std::memcpy(out, kMagic.data(), kMagic.size());
  std::memcpy(out + kMagic.size(), salt->data(), kSaltLen);

  KeyIv kiv;
  DeriveKeyIv(secret_key, out + kMagic.size(), &kiv);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, kiv.key(), kiv.iv()) != 1) {
    return Fail("failed in setting up cipher: {}", OpenSSLError());
  }
  return ctx;
}

// Ciphertext length of `n` bytes of payload: PKCS#7 always adds 1 to 16 bytes.
std::size_t PaddedLen(std::size_t n) { return n + kBlockLen - n % kBlockLen; }

// Encrypts `n` bytes at `in` into `out`, which has room for PaddedLen(n) bytes, and closes the
// cipher; returns the bytes written. `in` may be `out` itself: whole blocks are encrypted over
// their own plaintext, and the cipher keeps the last partial block before the padded final block
// is written over it.
Result<std::size_t> EncryptAll(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t n,
                               std::uint8_t* out) {
  std::size_t pos = 0;
  // EVP counts in int; large inputs go in pieces of whole blocks.
  constexpr std::size_t kPiece = 1u << 30;
  while (pos < n) {
    std::size_t piece = std::min(n - pos, kPiece);
    int len = 0;
    if (EVP_EncryptUpdate(ctx, out + pos, &len, in + pos, static_cast<int>(piece)) != 1) {
      return Fail("failed in encrypting: {}", OpenSSLError());
    }
    if (static_cast<std::size_t>(len) != piece - (pos + piece == n ? piece % kBlockLen : 0)) {
      return Fail("failed in encrypting: unexpected output length");
    }
    pos += piece;
  }
  const std::size_t whole = n - n % kBlockLen;
  int len = 0;
  if (EVP_EncryptFinal_ex(ctx, out + whole, &len) != 1) {
    return Fail("failed in encrypting: {}", OpenSSLError());
  }
  if (whole + static_cast<std::size_t>(len) != PaddedLen(n)) {
    return Fail("failed in encrypting: unexpected output length");
  }
  return PaddedLen(n);
}

// Inflates a gzip stream handed over in pieces of any size. Several members are one stream, as
// for gunzip; anything else after a member is an error.
class Gunzip {
 public:
  Gunzip() = default;
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;
  ~Gunzip() {
    if (ready_) inflateEnd(&zs_);
  }

  // `expected_size` is the output to reserve; it is only a hint.
  Status Init(std::size_t expected_size) {
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) return Fail("failed in initializing gzip reader");
    ready_ = true;
    // One byte more than expected: inflate needs room to tell that the stream has ended.
    ResizeUninit(out_, std::max<std::size_t>(expected_size + 1, 256));
    return {};
  }

  Status Feed(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      if (member_done_) {
        // Another member may follow, as `cat a.gz b.gz` produces; anything else is garbage.
        if (data[0] != 0x1f) {
          return Fail("failed in gzip decompression: trailing data after gzip stream");
        }
        if (inflateReset(&zs_) != Z_OK) return Fail("failed in gzip decompression: reset");
        member_done_ = false;
      }
      const std::size_t piece = std::min(n, kZChunk);
      zs_.next_in = const_cast<Bytef*>(data);
      zs_.avail_in = static_cast<uInt>(piece);
      while (zs_.avail_in > 0 && !member_done_) {
        const uInt in_before = zs_.avail_in;
        const std::size_t out_before = out_pos_;
        if (auto st = Step(); !st) return st;
        if (zs_.avail_in == in_before && out_pos_ == out_before && !member_done_) {
          return Fail("failed in gzip decompression: no progress");
        }
      }
      const std::size_t used = piece - zs_.avail_in;
      data += used;
      n -= used;
    }
    return {};
  }

  // The whole output, once the input has ended.
  Result<std::string> Finish() {
    // inflate may still hold output that did not fit in the last call.
    while (!member_done_) {
      const std::size_t before = out_pos_;
      zs_.next_in = nullptr;
      zs_.avail_in = 0;
      if (auto st = Step(); !st) return Fail(st.error());
      if (!member_done_ && out_pos_ == before) {
        return Fail("failed in gzip decompression: unexpected end of stream");
      }
    }
    out_.resize(out_pos_);
    return std::move(out_);
  }

 private:
  // One call of inflate into the free room of the output, grown when full.
  Status Step() {
    if (out_pos_ == out_.size()) ResizeUninit(out_, out_.size() * 2);
    const std::size_t room = std::min(out_.size() - out_pos_, kZChunk);
    zs_.next_out = Bytes(out_, out_pos_);
    zs_.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs_, Z_NO_FLUSH);
    out_pos_ += room - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      member_done_ = true;
      return {};
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) return {};  // Z_BUF_ERROR: no progress possible now
    return Fail("failed in gzip decompression: {}", zs_.msg ? zs_.msg : "invalid data");
  }

  z_stream zs_{};
  bool ready_ = false;
  bool member_done_ = false;
  std::string out_;
  std::size_t out_pos_ = 0;
};

// What the last gzip member says of its content's size (mod 2^32), as a hint for the output to
// reserve; 0 when the figure cannot be right. Deflate packs at most 1032 bytes into one; a hint
// never reserves more than 1 GiB, and a larger content grows its buffer as it goes.
std::size_t GzipSizeHint(const std::uint8_t* tail8, std::size_t gzip_size) {
  if (gzip_size < 20) return 0;
  std::size_t isize = GetLe32(tail8 + 4);
  return isize <= gzip_size * 1032 ? std::min<std::size_t>(isize, 1u << 30) : 0;
}

constexpr std::string_view kBadPadding =
    "failed in decrypting: bad padding (wrong key or corrupt blob)";

// Validates a blob's framing and keys a decrypting cipher from its salt.
Result<CipherCtx> BeginOpen(std::string_view secret_key, std::string_view blob, KeyIv* kiv) {
  if (secret_key.empty()) return Fail("EMPTY_SECRET_KEY");
  if (blob.size() < kHeaderLen) return Fail("data too short");
  if (blob.substr(0, kMagic.size()) != kMagic) {
    return Fail("not an encrypted blob: \"Salted__\" header missing");
  }
  std::string_view body = blob.substr(kHeaderLen);
  if (body.empty() || body.size() % kBlockLen != 0) {
    return Fail("failed in decrypting: length is not a whole number of cipher blocks");
  }
  DeriveKeyIv(secret_key, Bytes(blob, kMagic.size()), kiv);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, kiv->key(), kiv->iv()) != 1) {
    return Fail("failed in setting up cipher: {}", OpenSSLError());
  }
  return ctx;
}

// Checks the padding of an encrypted body (whole blocks) by decrypting its last two blocks on
// their own (a CBC block needs only the ciphertext block before it), before anything else is
// read: a wrong key is told as such rather than as a corrupt payload. Returns GzipSizeHint of the
// payload's last 8 bytes; 0 for a body of one block.
Result<std::size_t> CheckPaddingAndHint(const KeyIv& kiv, std::string_view body) {
  if (body.size() < 2 * kBlockLen) return 0;
  const std::uint8_t* iv =
      body.size() == 2 * kBlockLen ? kiv.iv() : Bytes(body, body.size() - 3 * kBlockLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::uint8_t last[2 * kBlockLen];
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, kiv.key(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), last, &len, Bytes(body, body.size() - 2 * kBlockLen),
                        2 * kBlockLen) != 1 ||
      len != 2 * kBlockLen) {
    return Fail("failed in decrypting: {}", OpenSSLError());
  }
  const std::size_t pad = last[2 * kBlockLen - 1];
  bool valid = pad >= 1 && pad <= kBlockLen;
  for (std::size_t i = 1; valid && i <= pad; ++i) valid = last[2 * kBlockLen - i] == pad;
  std::size_t hint = 0;
  if (valid) hint = GzipSizeHint(last + 2 * kBlockLen - pad - 8, body.size());
  OPENSSL_cleanse(last, sizeof last);
  if (!valid) return Fail(std::string(kBadPadding));
  return hint;
}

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
  Compressor compressor(libdeflate_alloc_compressor(9));
  if (!compressor) return Fail("failed in initializing gzip writer");
  std::string out;
  ResizeUninit(out, GzipBound(compressor.get(), name, content.size()));
  auto n = GzipInto(compressor.get(), name, content, Bytes(out), out.size());
  if (!n) return Fail(n.error());
  out.resize(*n);
  return Compressed{true, std::move(out)};
}

Result<std::string> Decompress(std::string_view gzip) {
  Gunzip gunzip;
  const std::uint8_t* tail = gzip.size() >= 8 ? Bytes(gzip, gzip.size() - 8) : nullptr;
  if (auto st = gunzip.Init(tail ? GzipSizeHint(tail, gzip.size()) : 0); !st) {
    return Fail(st.error());
  }
  if (auto st = gunzip.Feed(Bytes(gzip), gzip.size()); !st) return Fail(st.error());
  return gunzip.Finish();
}

Result<std::string> Encrypt(std::string_view secret_key, std::string_view plaintext) {
  if (secret_key.empty()) return Fail("EMPTY_SECRET_KEY");
  std::string out;
  ResizeUninit(out, kHeaderLen + PaddedLen(plaintext.size()));
  auto ctx = BeginSeal(secret_key, Bytes(out));
  if (!ctx) return Fail(ctx.error());
  auto n = EncryptAll(ctx->get(), Bytes(plaintext), plaintext.size(), Bytes(out, kHeaderLen));
  if (!n) return Fail(n.error());
  return out;
}

Result<std::string> Decrypt(std::string_view secret_key, std::string_view blob) {
  KeyIv kiv;
  auto ctx = BeginOpen(secret_key, blob, &kiv);
  if (!ctx) return Fail(ctx.error());
  std::string_view body = blob.substr(kHeaderLen);
  std::string out;
  ResizeUninit(out, body.size() + kBlockLen);
  std::size_t pos = 0;
  std::size_t in_pos = 0;
  constexpr std::size_t kPiece = 1u << 30;
  while (in_pos < body.size()) {
    std::size_t n = std::min(body.size() - in_pos, kPiece);
    int len = 0;
    if (EVP_DecryptUpdate(ctx->get(), Bytes(out, pos), &len, Bytes(body, in_pos),
                          static_cast<int>(n)) != 1) {
      return Fail("failed in decrypting: {}", OpenSSLError());
    }
    pos += static_cast<std::size_t>(len);
    in_pos += n;
  }
  int len = 0;
  if (EVP_DecryptFinal_ex(ctx->get(), Bytes(out, pos), &len) != 1) {
    ERR_clear_error();
    return Fail(std::string(kBadPadding));
  }
  pos += static_cast<std::size_t>(len);
  out.resize(pos);
  return out;
}

Result<Sealed> CompressAndEncrypt(std::string_view secret_key, std::string_view name,
                                  std::string_view media_type, std::string_view content) {
  const auto start = Clock::now();
  if (secret_key.empty()) return Fail("EMPTY_SECRET_KEY");
  Sealed sealed;
  sealed.compressed = DoCompress(media_type);
  if (sealed.compressed && name.find('\0') != std::string_view::npos) {
    return Fail("invalid gzip file name");
  }

  // The blob is the only buffer: the gzip member is written where its ciphertext goes and
  // encrypted over itself; content stored as it is goes straight from the caller's buffer into
  // the cipher. The blob is sized for the worst case without writing it (see ResizeUninit), so
  // only the bytes actually produced take memory.
  std::string& blob = sealed.blob;
  const std::uint8_t* payload = Bytes(content);
  std::size_t payload_len = content.size();
  if (sealed.compressed) {
    Compressor compressor(libdeflate_alloc_compressor(9));
    if (!compressor) return Fail("failed in initializing gzip writer");
    const std::size_t bound = GzipBound(compressor.get(), name, content.size());
    ResizeUninit(blob, kHeaderLen + PaddedLen(bound));
    auto n = GzipInto(compressor.get(), name, content, Bytes(blob, kHeaderLen), bound);
    if (!n) return Fail(n.error());
    payload = Bytes(blob, kHeaderLen);
    payload_len = *n;
  } else {
    ResizeUninit(blob, kHeaderLen + PaddedLen(content.size()));
  }
  const auto compressed_at = Clock::now();
  sealed.compression_time = compressed_at - start;

  auto ctx = BeginSeal(secret_key, Bytes(blob));
  if (!ctx) return Fail(ctx.error());
  auto n = EncryptAll(ctx->get(), payload, payload_len, Bytes(blob, kHeaderLen));
  if (!n) return Fail(n.error());
  blob.resize(kHeaderLen + *n);
  sealed.encryption_time = Clock::now() - compressed_at;
  sealed.encrypted = true;
  return sealed;
}

Result<std::string> DecompressAndDecrypt(std::string_view secret_key, bool compressed,
                                         std::string_view blob) {
  if (!compressed) return Decrypt(secret_key, blob);

  // Decrypted pieces go straight into inflate; only the opened content is kept whole. Its size
  // is read first from the gzip trailer in the last two cipher blocks, so that the output is
  // allocated once.
  KeyIv kiv;
  auto ctx = BeginOpen(secret_key, blob, &kiv);
  if (!ctx) return Fail(ctx.error());
  std::string_view body = blob.substr(kHeaderLen);
  auto hint = CheckPaddingAndHint(kiv, body);
  if (!hint) return Fail(hint.error());
  Gunzip gunzip;
  if (auto st = gunzip.Init(*hint); !st) return Fail(st.error());

  constexpr std::size_t kPiece = 256 * 1024;
  auto plain = std::make_unique<std::uint8_t[]>(kPiece + kBlockLen);
  for (std::size_t in_pos = 0; in_pos < body.size(); in_pos += kPiece) {
    const std::size_t n = std::min(body.size() - in_pos, kPiece);
    int len = 0;
    if (EVP_DecryptUpdate(ctx->get(), plain.get(), &len, Bytes(body, in_pos),
                          static_cast<int>(n)) != 1) {
      return Fail("failed in decrypting: {}", OpenSSLError());
    }
    if (auto st = gunzip.Feed(plain.get(), static_cast<std::size_t>(len)); !st) {
      return Fail(st.error());
    }
  }
  int len = 0;
  if (EVP_DecryptFinal_ex(ctx->get(), plain.get(), &len) != 1) {
    ERR_clear_error();
    return Fail(std::string(kBadPadding));
  }
  if (auto st = gunzip.Feed(plain.get(), static_cast<std::size_t>(len)); !st) {
    return Fail(st.error());
  }
  return gunzip.Finish();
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
