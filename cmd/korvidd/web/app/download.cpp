/*
 * Builds the response headers that make a browser save a file. SetDownloadHeaders first checks the
 * declared type against a list of inert ones, then has ContentDisposition clean the name and write
 * it twice, as plain ASCII and percent-encoded. Both forms come from the same cleaned string, so a
 * character dropped there appears in neither.
 */
#include "cmd/korvidd/web/app/download.h"

#include <array>

#include "corekit/strings.h"

namespace korvid::web::app {

namespace {

// Types a browser shows without running anything of them.
constexpr std::array<std::string_view, 22> kInert = {
    "text/plain",
    "text/csv",
    "image/png",
    "image/jpeg",
    "image/gif",
    "image/webp",
    "image/bmp",
    "image/tiff",
    "application/pdf",
    "application/zip",
    "application/gzip",
    "application/x-tar",
    "message/rfc822",
    "application/msword",
    "audio/mpeg",
    "audio/ogg",
    "audio/wav",
    "video/mp4",
    "video/webm",
    "application/vnd.ms-excel",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
};

// Bytes that stand unescaped in `filename*`. Taking unsigned char keeps UTF-8 bytes at 0x80 and
// above out of the letter and digit ranges, so they get encoded.
bool IsAttrChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string ContentDisposition(std::string_view filename) {
  std::string exact;  // control characters and path separators out, the rest kept
  for (unsigned char c : filename) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '"') continue;
    exact += static_cast<char>(c);
  }
  // Leading dots go after trimming, so " .profile" becomes "profile"; a name made of dots alone
  // ends up empty and takes the fallback.
  exact = std::string(strings::Trim(exact));
  while (!exact.empty() && exact.front() == '.') exact.erase(0, 1);
  if (exact.empty()) exact = "download";

  std::string ascii;
  for (unsigned char c : exact) {
    // For "€", bytes E2 82 AC, the last two have the continuation form 10xxxxxx and add nothing,
    // so a single "_" results.
    if (c >= 0x80) {
      // One "_" per character, not per byte of its UTF-8 form.
      if ((c & 0xC0) != 0x80) ascii += '_';
    } else {
      ascii += static_cast<char>(c);
    }
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : exact) {
    if (IsAttrChar(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // High nibble first: 0xC3 gives "%C3".
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

std::string SafeDownloadType(std::string_view media_type) {
  // Without a ';', find returns npos and substr keeps the whole string.
  std::string type = strings::Lower(strings::Trim(media_type.substr(0, media_type.find(';'))));
  for (std::string_view inert : kInert) {
    if (type == inert) return type;
  }
  return "application/octet-stream";
}

void SetDownloadHeaders(http::Response& res, std::string_view filename,
                        std::string_view media_type) {
  std::string type = SafeDownloadType(media_type);
  // Added after the lookup, which compares bare types; a charset the caller gave is already gone
  // by then.
  if (type == "text/plain" || type == "text/csv") type += "; charset=utf-8";
  res.SetHeader("Content-Type", type);
  res.SetHeader("Content-Disposition", ContentDisposition(filename));
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Content-Security-Policy", "default-src 'none'; sandbox");
}

}  // namespace korvid::web::app
