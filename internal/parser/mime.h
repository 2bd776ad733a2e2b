// The MIME layer of the parser: a thin owner of GMime's parsed message tree.
//
// GMime does the MIME reading (parts, transfer encodings, RFC 2047 words, address lists) and
// the writing of a tree back out. What it leaves to its caller is done here:
//   - parse errors carry a severity: the GMIME_CRIT_* findings are severe, the rest warnings;
//   - corrupt base64 content (which GMime decodes silently, skipping what it cannot read) is
//     recorded as a warning;
//   - input without a header block, which GMime returns as no message at all, is an error with
//     a clear text;
//   - a message is written back as the bytes it was read from, with only the changes asked for
//     spliced in at their byte offsets (header fields added to or removed from the top-level
//     header block, the bodies of parts replaced), because GMime's writer is not byte-exact
//     (line endings, base64 line lengths, dropped lines) and a DKIM signature covers the bytes.
//
// An Envelope owns its GMime objects and releases them when destroyed. The part pointers it
// hands out are borrowed and stay valid as long as the Envelope lives (moving an Envelope keeps
// them valid). An Envelope is not safe for concurrent use; different Envelopes may be used from
// different threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;
typedef struct _GMimePart GMimePart;
typedef struct _GMimeStream GMimeStream;
typedef struct _GByteArray GByteArray;

namespace korvid::parser {

// One finding of reading a message. Severe findings mean that parts of the input were skipped
// or may be read differently by other software. No finding refuses a message: whatever can be
// read is archived, and its findings are recorded with it.
struct ParseError {
  std::string Name;    // short name of the finding, e.g. "invalid header name"
  std::string Detail;  // the item it concerns, as far as known
  bool Severe = false;

  // "<name>: <detail>" (or just the name).
  std::string String() const;
};

class Envelope;

// The bytes of a message in the buffer the MIME reader keeps, so that reading a message that
// was gathered here takes no second copy of it. Movable, not copyable; not safe for concurrent
// use.
class MessageBytes {
 public:
  MessageBytes();
  explicit MessageBytes(std::string_view bytes);
  ~MessageBytes();
  MessageBytes(MessageBytes&&) noexcept;
  MessageBytes& operator=(MessageBytes&&) noexcept;
  MessageBytes(const MessageBytes&) = delete;
  MessageBytes& operator=(const MessageBytes&) = delete;

  void Reserve(std::size_t n);
  // Fails with "message too large" past 4 GiB, the reader's limit.
  Status Append(std::string_view piece);
  std::string_view view() const;
  std::size_t size() const { return view().size(); }
  bool too_large() const { return too_large_; }

 private:
  friend class MessageBytesAccess;  // the reader, which takes the buffer over
  GByteArray* Release();

  GByteArray* bytes_ = nullptr;
  bool too_large_ = false;
};

class Envelope {
 public:
  Envelope();
  ~Envelope();
  Envelope(Envelope&&) noexcept;
  Envelope& operator=(Envelope&&) noexcept;
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;

  // The first text/plain and text/html parts that are not attachments, converted to UTF-8.
  const std::string& text() const { return text_; }
  const std::string& html() const { return html_; }
  bool has_html_part() const { return has_html_; }

  GMimeMessage* message() const { return message_; }
  GMimeObject* root() const;

  // Parts with disposition "attachment", and leaf parts that are not bodies and carry a file
  // name; in document order.
  const std::vector<GMimePart*>& attachments() const { return attachments_; }
  // Leaf parts that are neither bodies nor attachments (disposition "inline", extra text parts,
  // unnamed non-text parts); in document order.
  const std::vector<GMimePart*>& inlines() const { return inlines_; }
  // Embedded message parts (message/*), which are read as messages of their own.
  const std::vector<GMimeObject*>& other_parts() const { return other_parts_; }

  const std::vector<ParseError>& errors() const { return errors_; }
  // Read with ReadHeadersKeepingBody: the body is kept as read, its structure unknown.
  bool IsKeptWhole() const { return body_offset_ != 0; }
  // The first severe finding, or nullptr.
  const ParseError* FirstSevereError() const;

  // One top-level header field: its name as written, its value decoded (RFC 2047 words
  // decoded, unfolded, trimmed, valid UTF-8) and as written (unfolded, trimmed).
  struct HeaderField {
    std::string name;
    std::string value;
    std::string raw;
  };
  // Every top-level header field, in order, read in one pass over the header list.
  std::vector<HeaderField> HeaderFields() const;
  std::size_t HeaderCount() const;

  // Names of the top-level headers, as written, in order (repeated names repeated).
  std::vector<std::string> HeaderNames() const;
  // Values of every top-level header named `name` (case-insensitive), in order: decoded
  // (RFC 2047 words decoded, unfolded, trimmed) or raw (as written, unfolded, trimmed).
  std::vector<std::string> HeaderValues(std::string_view name) const;
  std::vector<std::string> RawHeaderValues(std::string_view name) const;
  // Replaces every top-level header `name` by one with `value`, or removes them all. In the
  // written message a removed field goes with its byte range (folded lines included), and the
  // new field is put at the start of the header block with the block's own line ending; the
  // other fields stay byte for byte.
  void SetHeader(std::string_view name, std::string_view value);
  void DeleteHeader(std::string_view name);

  // The body of `part` as it stands in the bytes this envelope was read from (still encoded),
  // or nullopt when the part is no window on them. A part's body ends before the line ending
  // that belongs to the boundary after it.
  std::optional<std::string_view> PartBody(GMimePart* part) const;
  // Replaces `length` bytes of the input, from the start of the body of `part`, by `text` in
  // the written message: the rest of the message, the part's headers included, stays as read.
  // False when the part is no window on this envelope's input or the range leaves it.
  bool SpliceBody(GMimePart* part, std::size_t length, std::string text);
  // The line ending of the first line of `part`'s body (LF or CR LF; that of the line before
  // when the body holds none).
  std::string_view PartLineEnding(GMimePart* part) const;
  // The bytes this envelope was read from (empty when built from a GMime tree).
  std::string_view Source() const;

  // Replaces the decoded content of `part` (which must belong to this envelope); the part keeps
  // its headers and its transfer encoding. The message is then written by GMime as a whole
  // (for messages stored in the form GMime wrote them).
  void SetPartContent(GMimePart* part, std::string_view content);
  // Makes the headers of `part` safe to write out again: parameter values of Content-Type and
  // Content-Disposition lose NUL, CR and LF and those two headers are encoded afresh; any other
  // header gets back the line end that a NUL in its value cut off. Without this, a NUL in a file
  // name runs the part's headers and body together in the written message.
  void CleanPartHeaders(GMimePart* part);

  // The message as bytes: the input with the header and body splices applied (the input itself
  // when there are none); the tree written out by GMime after SetPartContent, or for an
  // envelope built from a GMime tree.
  Result<std::string> Write() const;

  // Appends the text body, attachment and inline parts of an embedded message to this one's.
  void AppendFrom(const Envelope& embedded, bool append_text);
  // Puts the findings of an outer message in front of this one's (for an unwrapped inner one).
  void AddErrors(const std::vector<ParseError>& errors);
  // Adds a finding of a later step of reading (not of the MIME reader).
  void AddFinding(ParseError finding) { errors_.push_back(std::move(finding)); }

 private:
  friend Result<Envelope> ReadEnvelope(MessageBytes raw);
  friend Result<Envelope> EnvelopeFromMessage(GMimeMessage* message);
  friend Result<Envelope> ReadHeadersOnly(std::string_view raw);
  friend Result<Envelope> ReadHeadersKeepingBody(MessageBytes raw);
  friend std::optional<std::string_view> EmbeddedMessageBytes(const Envelope& outer,
                                                              GMimeObject* message_part);

  void Classify(bool decode_bodies);
  // The line ending of the line that holds `pos` in the input (of an earlier line when none
  // follows).
  std::string_view LineEndingAt(std::size_t pos) const;

  // One change of the input's bytes: [begin, end) replaced by `text`. `header` names the field
  // an insertion adds, so that removing that field again drops the insertion.
  struct Splice {
    std::size_t begin = 0, end = 0;
    std::string text;
    std::string header;
  };

  GMimeMessage* message_ = nullptr;  // owned reference
  GMimeStream* source_ = nullptr;    // owned reference to the input bytes; null when built
                                     // from a GMime tree
  bool modified_ = false;  // the GMime tree was changed: Write() uses GMime's writer
  std::vector<Splice> splices_;
  // Set by ReadHeadersKeepingBody: where the body starts in the source, which is kept unread.
  std::size_t body_offset_ = 0;
  std::string text_, html_;
  bool has_text_ = false, has_html_ = false;
  std::vector<GMimePart*> attachments_, inlines_;
  std::vector<GMimeObject*> other_parts_;
  std::vector<ParseError> errors_;
};

// The length of the blank lines (LF or CR LF) before a message's first header, which readers
// skip: some senders put one there.
std::size_t LeadingBlankLines(std::string_view data);

// The length of the header block at the start of `data`, the blank line that ends it included;
// nullopt when `data` holds no blank line (the block goes on beyond `data`, or the message is
// all headers). Lines end with LF or CR LF.
std::optional<std::size_t> HeaderBlockLength(std::string_view data);

// Reads a message. Fails with a clear text for empty input, input without a header block, and
// input GMime cannot read; everything else gives an Envelope whose errors() list the findings.
Result<Envelope> ReadEnvelope(std::string_view raw);
// Same, taking the bytes without copying them.
Result<Envelope> ReadEnvelope(MessageBytes raw);

// Reads the header block alone (up to the first blank line; the body is neither parsed nor
// checked, however many parts it holds): for callers that need only the top-level headers and
// their findings. Write() gives back the header block.
Result<Envelope> ReadHeadersOnly(std::string_view raw);

// Reads the header block alone, like ReadHeadersOnly, but keeps the whole input: Write() gives
// the header fields (with any change made to them) followed by the body exactly as read. For a
// message whose structure is not to be read at all.
Result<Envelope> ReadHeadersKeepingBody(MessageBytes raw);

// Wraps an already parsed message (such as the message inside a message/rfc822 part), taking a
// reference of its own.
Result<Envelope> EnvelopeFromMessage(GMimeMessage* message);

// The bytes of the message carried by `message_part` (a message/rfc822 part of `outer`'s tree,
// not inside another embedded message) as they stand in `outer`'s input: from the end of the
// part's header block to the next boundary of an enclosing multipart (or the end of the input),
// without the line ending before that boundary when the message ends with one of its own.
// Nullopt when `outer` was not read from bytes.
std::optional<std::string_view> EmbeddedMessageBytes(const Envelope& outer,
                                                     GMimeObject* message_part);

// Every leaf part of the envelope's tree, of the messages embedded in it too, in document order.
std::vector<GMimePart*> LeafParts(const Envelope& envelope);

// Part helpers. Content is decoded from its transfer encoding; `corrupt`, when given, is set
// when base64 content held characters or padding that had to be skipped.
std::string PartContent(GMimePart* part, bool* corrupt = nullptr);
// The body of `part` as read, still encoded, when it is a window on the bytes of its message
// (as every part of a message read from bytes is); valid while that message's Envelope lives.
std::optional<std::string_view> PartEncodedBody(GMimePart* part);
std::string PartFileName(GMimePart* part);
// "type/subtype", lower case.
std::string PartMediaType(GMimeObject* part);
bool PartIsBase64(GMimePart* part);

// Checks base64 text fed in pieces: it is corrupt when it holds characters outside the
// alphabet (white space aside), data after padding, or a length that is no multiple of four.
class Base64Checker {
 public:
  void Feed(std::string_view piece);
  bool Corrupt() const;

 private:
  std::uint64_t data_ = 0, pad_ = 0;
  bool bad_ = false;
};
bool IsCorruptBase64(std::string_view encoded);

// Initialises GMime once per process; every function above calls it.
void EnsureMimeInitialised();

}  // namespace korvid::parser
