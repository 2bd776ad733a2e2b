// Sealing of archived blobs: optional gzip compression followed by encryption.
//
// A sealed blob is exactly what `openssl enc -aes-256-cbc -pbkdf2 -iter 10000 -md sha256`
// writes: the text "Salted__", an 8-byte random salt, then AES-256-CBC with PKCS#7 padding over
// the payload. Key and IV are the 48 bytes of PBKDF2-HMAC-SHA256 over the secret key text and
// the salt. The payload is either the content unchanged or a gzip stream of it (level 9) whose
// header names the file, so that `gunzip -N` restores the original name. Any blob can thus be
// opened with standard tools and without this program.
//
// Every function works only on its arguments; all may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "corekit/error.h"

namespace korvid::encomp {

// Iterations of PBKDF2-HMAC-SHA256 per blob; part of the stored format.
inline constexpr int kPbkdf2Iterations = 10000;

// True when content of this media type is worth compressing. The empty type compresses;
// archives, executables, PDF and whole "image", "audio" and "video" types do not. The type is
// compared as given: parameters ("; charset=...") are not stripped.
bool DoCompress(std::string_view media_type);

struct Compressed {
  bool compressed = false;
  std::string data;  // gzip stream when compressed, else the content unchanged
};

// Compresses `content` into a gzip stream at level 9 whose header carries `name`, when the media
// type calls for it (see DoCompress).
Result<Compressed> Compress(std::string_view name, std::string_view media_type,
                            std::string_view content);

// Reads a gzip stream to its end (several concatenated members are one stream, as for gunzip).
// Anything after the last member, a truncated stream or a bad checksum is an error.
Result<std::string> Decompress(std::string_view gzip);

// Encrypts `plaintext` into the salted format with a fresh random salt.
// An empty key gives "EMPTY_SECRET_KEY".
Result<std::string> Encrypt(std::string_view secret_key, std::string_view plaintext);

// Reverses Encrypt. An empty key gives "EMPTY_SECRET_KEY"; a blob shorter than 16 bytes gives
// "data too short"; a missing "Salted__" header, a wrong key or a corrupt blob give an error.
Result<std::string> Decrypt(std::string_view secret_key, std::string_view blob);

struct Sealed {
  bool compressed = false;
  bool encrypted = false;
  std::string blob;
  // From the start of the call to the end of compression (counted even when nothing was
  // compressed), and the encryption alone (key derivation and cipher).
  std::chrono::nanoseconds compression_time{0};
  std::chrono::nanoseconds encryption_time{0};
};

// Compresses (by media type) and encrypts `content`. `name` goes into the gzip header: for a
// message "<HUID>.eml", for an attachment "<AUID>". The blob is the only buffer the call
// allocates beside small fixed ones: the gzip stream is written into it and encrypted in place,
// and content kept as it is goes from `content` straight into the cipher. Its capacity is the
// worst case, of which only the bytes written become resident.
Result<Sealed> CompressAndEncrypt(std::string_view secret_key, std::string_view name,
                                  std::string_view media_type, std::string_view content);

// Decrypts `blob`, then gunzips it when `compressed` is set. Decrypted pieces are inflated as
// they come, so only the opened content is held whole; its size is read first from the gzip
// trailer so that it is allocated once. A wrong key or a corrupt last block is told by its
// padding before anything is inflated.
Result<std::string> DecompressAndDecrypt(std::string_view secret_key, bool compressed,
                                         std::string_view blob);

// SHA-256 of `content` in lower-case hex (64 characters): the digest that attachments.db keeps
// beside an attachment's AUID to tell its content from another one with the same AUID.
std::string ContentSHA256(std::string_view content);

}  // namespace korvid::encomp
