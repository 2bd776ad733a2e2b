// Composer::Bytes on GMime: the library encodes names and the subject (RFC 2047), folds header
// fields and writes the parts; we hand it only checked addresses and single-line texts.
#include <gmime/gmime.h>

#include <memory>
#include <mutex>

#include "corekit/emailutils/emailutils.h"
#include "corekit/host.h"
#include "corekit/random.h"
#include "corekit/smtpclient/smtpclient.h"
#include "corekit/strings.h"

namespace korvid::smtpclient {

namespace {

// Gives back one reference when a GPtr goes out of scope. GMime containers take a reference of
// their own on what is added to them, so a part lives on inside the message after its GPtr is
// gone.
struct GObjectUnref {
  void operator()(void* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// A text on one line: CR, LF and the other control characters but tab become spaces.
std::string OneLine(std::string_view text) {
  // Each replaced byte becomes one space, so the length stays the same ("a\r\nb" gets two spaces).
  // Bytes from 0x80 up pass, which keeps UTF-8 intact.
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && u != '\t') c = ' ';
    if (u == 0x7f) c = ' ';
  }
  return out;
}

// A header field name: printable ASCII without colon or space (RFC 5322 section 2.2).
bool IsHeaderName(std::string_view name) {
  if (name.empty() || name.size() > 76) return false;
  // Bytes from 0x80 up are refused whether char is signed (negative, so below ' ') or unsigned
  // (above '~').
  for (char c : name) {
    if (c <= ' ' || c > '~' || c == ':') return false;
  }
  return true;
}

// A domain text fit for a Message-ID: letters, digits, dots and hyphens.
bool IsDomainText(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.front() == '-') return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Returns a new reference that the caller must release. Quoted-printable writes non-ASCII bytes as
// ASCII and breaks long lines, so the text suits SMTP's line limit.
GMimeObject* TextPart(const char* subtype, const std::string& text) {
  GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
  g_mime_text_part_set_text(part, text.c_str());
  g_mime_text_part_set_charset(part, "utf-8");
  g_mime_part_set_content_encoding(GMIME_PART(part), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  return GMIME_OBJECT(part);
}

// Returns a new reference, as TextPart does. The type is checked before the part is created, so
// the error return has nothing to release.
Result<GMimeObject*> AttachmentPart(const Attachment& a) {
  const std::string type = strings::Lower(a.content_type);
  const auto slash = type.find('/');
  // Both halves must be non-empty and free of spaces: "text/plain" passes, while "/plain", "text/"
  // and "text/plain; charset=utf-8" fail.
  if (slash == std::string::npos || !IsHeaderName(type.substr(0, slash)) ||
      !IsHeaderName(type.substr(slash + 1))) {
    return Fail("invalid content type of attachment: {}", OneLine(a.content_type));
  }
  GMimePart* part =
      g_mime_part_new_with_type(type.substr(0, slash).c_str(), type.substr(slash + 1).c_str());
  if (!a.filename.empty()) g_mime_part_set_filename(part, OneLine(a.filename).c_str());
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(a.data.data(), a.data.size()));
  // The wrapper's encoding describes the bytes as stored, which are raw; the base64 set on the
  // part below is how they are written out.
  GPtr<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, content.get());
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  return GMIME_OBJECT(part);
}

}  // namespace

bool IsMailbox(std::string_view address) {
  if (address.empty() || address.size() > 254) return false;
  // These characters could end or split an address in a header field or an SMTP command, so they
  // are refused whatever the full syntax check would allow.
  for (char c : address) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f || c == '<' || c == '>' || c == '"' || c == ',' || c == ';') {
      return false;
    }
  }
  return emailutils::IsWholeEmail(address);
}

std::string MessageIDDomain() {
  // Worked out on the first call and kept for the life of the process, so a later change of host
  // name is not seen. Concurrent first callers wait for the result.
  static const std::string domain = [] {
    for (std::string candidate : {GetHostFQDN(), GetHostName()}) {
      if (IsDomainText(candidate)) return candidate;
    }
    return std::string("localhost");
  }();
  return domain;
}

// Checks addresses, header names and the message id before it touches GMime, then fills the
// header, builds the body from the inside out and writes the whole as text. The bcc addresses are
// checked here but not written; SendmailWithComposer puts them in the envelope.
Result<std::string> Composer::Bytes() const {
  if (!IsMailbox(from_address)) {
    return Fail("invalid sender address: {}", OneLine(from_address));
  }
  for (const auto* list : {&to, &cc, &bcc}) {
    for (const auto& rcpt : *list) {
      if (!IsMailbox(rcpt)) return Fail("invalid recipient address: {}", OneLine(rcpt));
    }
  }
  for (const auto& [name, value] : headers) {
    if (!IsHeaderName(name)) return Fail("invalid header name: {}", OneLine(name));
  }
  // A given id is refused, not repaired, when it holds control characters, spaces, quotes or angle
  // brackets. The tab is listed separately because OneLine lets it through.
  std::string id = message_id;
  if (id.empty()) {
    auto random = GenRandomString(32);
    if (!random) return Fail(random.error().Wrap("failed in making a message id"));
    id = *random + "@" + MessageIDDomain();
  } else if (OneLine(id) != id || id.find_first_of("<> \t\"") != std::string::npos) {
    return Fail("invalid message id: {}", OneLine(id));
  }

  // GMime must be initialised before its first object is made.
  emailutils::InitMimeLibrary();
  GPtr<GMimeMessage> message(g_mime_message_new(TRUE));
  g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, OneLine(from_name).c_str(),
                             from_address.c_str());
  for (const auto& rcpt : to) {
    g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_TO, "", rcpt.c_str());
  }
  for (const auto& rcpt : cc) {
    g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_CC, "", rcpt.c_str());
  }
  g_mime_message_set_subject(message.get(), OneLine(subject).c_str(), "utf-8");
  const auto when = date.value_or(std::chrono::system_clock::now());
  const auto unix_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // The local zone supplies the offset in the Date field. The result is null when the time lies
  // outside the years GLib can represent, 1 to 9999.
  GDateTime* dt = g_date_time_new_from_unix_local(unix_seconds);
  if (dt == nullptr) return Fail("invalid message date");
  g_mime_message_set_date(message.get(), dt);
  g_date_time_unref(dt);
  g_mime_message_set_message_id(message.get(), id.c_str());
  for (const auto& [name, value] : headers) {
    g_mime_object_append_header(GMIME_OBJECT(message.get()), name.c_str(), OneLine(value).c_str(),
                                "utf-8");
  }

  GPtr<GMimeObject> body;
  // In multipart/alternative the later part is the preferred one, so the plain text goes first and
  // the HTML second. With both bodies empty the message still gets an empty plain part.
  if (!text_body.empty() && !html_body.empty()) {
    GMimeMultipart* alternative = g_mime_multipart_new_with_subtype("alternative");
    GPtr<GMimeObject> text(TextPart("plain", text_body));
    GPtr<GMimeObject> html(TextPart("html", html_body));
    g_mime_multipart_add(alternative, text.get());
    g_mime_multipart_add(alternative, html.get());
    body.reset(GMIME_OBJECT(alternative));
  } else if (!html_body.empty()) {
    body.reset(TextPart("html", html_body));
  } else {
    body.reset(TextPart("plain", text_body));
  }
  if (!attachments.empty()) {
    GPtr<GMimeObject> mixed(GMIME_OBJECT(g_mime_multipart_new_with_subtype("mixed")));
    g_mime_multipart_add(GMIME_MULTIPART(mixed.get()), body.get());
    for (const auto& a : attachments) {
      auto part = AttachmentPart(a);
      if (!part) return Fail(part.error());
      GPtr<GMimeObject> owned(*part);
      g_mime_multipart_add(GMIME_MULTIPART(mixed.get()), owned.get());
    }
    // The mixed part holds its own reference to the old body, so replacing the pointer here does
    // not free it.
    body = std::move(mixed);
  }
  g_mime_message_set_mime_part(message.get(), body.get());

  GMimeFormatOptions* format = g_mime_format_options_new();
  // SMTP requires CR LF line ends, and SendmailWithComposer passes this text on without converting
  // them.
  g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
  char* text = g_mime_object_to_string(GMIME_OBJECT(message.get()), format);
  g_mime_format_options_free(format);
  if (text == nullptr) return Fail("failed in writing the message");
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace korvid::smtpclient
