/*
 * Parses raw mail bytes with GMime into an Envelope that offers the headers, decoded text and
 * sorted parts, and writes the message back after edits. Input gathered in a MessageBytes goes
 * through ParseChecked and Parse, which hand one memory buffer to GMime; Classify then walks the
 * tree and fills the body texts and part lists. The Envelope owns a reference to the message and,
 * for parsed input, to the stream over the original bytes. Edits are kept as splices on those
 * bytes until something sets modified_, after which Write serialises the GMime tree instead. Part
 * pointers handed out are borrowed from the message.
 */
#include "internal/parser/mime.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "corekit/emailutils/emailutils.h"
#include "corekit/strings.h"

namespace korvid::parser {
namespace {

// GObject reference owned by a scope.
template <typename T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// For strings that GLib and GMime return newly allocated; these must go back through g_free, not
// delete.
struct GFreeDeleter {
  void operator()(char* p) const { g_free(p); }
};
using GString = std::unique_ptr<char, GFreeDeleter>;

// Unfolds a raw header value: line breaks become nothing (the white space that follows a fold
// stays), then the value is trimmed.
std::string Unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return std::string(strings::Trim(out, strings::kBlanksAndLineBreaks));
}

// Returns valid input as it came. Otherwise GLib copies it with U+FFFD in place of what is
// invalid; as the length is passed explicitly, an embedded NUL counts as invalid too and cannot
// cut the text short.
std::string MakeValidUtf8(std::string s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  GString valid(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
  return valid ? std::string(valid.get()) : std::string();
}

// Maps a GMime warning code to the name shown in a ParseError and to whether FirstSevereError
// reports it.
struct WarningNames {
  GMimeParserWarning code;
  const char* name;
  bool severe;
};
// OnParserWarning searches this by code, so the order of the rows does not matter. A code without
// a row is still recorded, as an unknown finding that is not severe.
constexpr WarningNames kWarnings[] = {
    {GMIME_WARN_DUPLICATED_HEADER, "duplicated header", false},
    {GMIME_WARN_DUPLICATED_PARAMETER, "duplicated parameter", false},
    {GMIME_WARN_UNENCODED_8BIT_HEADER, "unencoded 8-bit header", false},
    {GMIME_WARN_INVALID_CONTENT_TYPE, "invalid content type", false},
    {GMIME_WARN_INVALID_RFC2047_HEADER_VALUE, "invalid encoded word", false},
    {GMIME_WARN_MALFORMED_MULTIPART, "malformed multipart", false},
    {GMIME_WARN_TRUNCATED_MESSAGE, "truncated message", false},
    {GMIME_WARN_MALFORMED_MESSAGE, "malformed message", false},
    {GMIME_CRIT_INVALID_HEADER_NAME, "invalid header name", true},
    // Real servers do send a second Subject or Message-ID line; refusing such mail would keep
    // it out of the archive for good, so the repetition is recorded but not fatal.
    {GMIME_CRIT_CONFLICTING_HEADER, "conflicting header", false},
    {GMIME_CRIT_CONFLICTING_PARAMETER, "conflicting parameter", true},
    {GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY, "multipart without boundary", true},
    {GMIME_WARN_INVALID_PARAMETER, "invalid parameter", false},
    {GMIME_WARN_INVALID_ADDRESS_LIST, "invalid address list", false},
    {GMIME_CRIT_NESTING_OVERFLOW, "nesting too deep", true},
    {GMIME_WARN_PART_WITHOUT_CONTENT, "part without content", false},
    {GMIME_CRIT_PART_WITHOUT_HEADERS_OR_CONTENT, "part without headers or content", true},
};

// Collects what GMime reports during one parse. It lives on the stack of the reading function,
// which moves the errors into the Envelope once the parse has succeeded.
struct ParseFindings {
  std::vector<ParseError> errors;
  bool header_name_at_start = false;  // the very first line is no header
};

// The findings of the parse running on this thread. GMime keeps the parser options with the
// parsed message and reports again when a header of it is changed later (an address header
// being parsed anew); such late reports belong to no parse and are dropped.
thread_local ParseFindings* current_findings = nullptr;

// GMime calls this from inside g_mime_parser_construct_message. The findings are reached through
// the thread-local pointer and not through user_data, so that a call made after the parse finds
// null and returns.
void OnParserWarning(gint64 offset, GMimeParserWarning code, const gchar* item,
                     gpointer /*user_data*/) {
  ParseFindings* findings = current_findings;
  if (findings == nullptr) return;
  ParseError e;
  e.Name = "unknown parser finding";
  e.Severe = false;
  for (const auto& w : kWarnings) {
    if (w.code == code) {
      e.Name = w.name;
      e.Severe = w.severe;
      break;
    }
  }
  if (item != nullptr)
    e.Detail = MakeValidUtf8(std::string(strings::Trim(item, strings::kBlanksAndLineBreaks)));
  // Set independently of the capped list below, since ParseChecked uses this flag to choose its
  // error message when no message comes out of the parse.
  if (code == GMIME_CRIT_INVALID_HEADER_NAME && offset == 0) findings->header_name_at_start = true;
  // A hostile message can raise the same finding thousands of times; a few are enough.
  if (findings->errors.size() < 100) findings->errors.push_back(std::move(e));
}

// Hands the content of `stream` to `sink`: in one piece when the stream is a window on memory
// (as the parts of a parsed message are, since the parser keeps the input), otherwise read in
// chunks. Leaves the stream at its start.
template <typename Sink>
void ForEachChunk(GMimeStream* stream, Sink&& sink) {
  // A part without content has no stream; the sink is then not called at all.
  if (stream == nullptr) return;
  g_mime_stream_reset(stream);
  if (GMIME_IS_STREAM_MEM(stream)) {
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    // After the reset the position is the start of the stream's own window, not necessarily byte 0
    // of the shared buffer, so it serves as the offset into the array.
    gint64 start = g_mime_stream_tell(stream);
    gint64 length = g_mime_stream_length(stream);
    // The window is compared with the real array size before a pointer is formed from it. One that
    // does not fit falls through to the chunked read below, which relies on the stream's own
    // limits.
    if (bytes != nullptr && start >= 0 && length >= 0 &&
        static_cast<guint64>(start) + static_cast<guint64>(length) <= bytes->len) {
      if (length > 0) {
        sink(std::string_view(reinterpret_cast<const char*>(bytes->data) + start,
                              static_cast<size_t>(length)));
      }
      return;
    }
  }
  // Each piece given to the sink points into this buffer and is overwritten by the next read, so a
  // sink must copy or consume it before returning.
  char buf[65536];
  for (;;) {
    ssize_t n = g_mime_stream_read(stream, buf, sizeof buf);
    // The end of the stream and a read error both end the loop; the sink keeps what it got so far
    // and is not told which it was.
    if (n <= 0) break;
    sink(std::string_view(buf, static_cast<size_t>(n)));
  }
  g_mime_stream_reset(stream);
}

// True when the first line begins with a plausible field name: at least one character before the
// first colon, all of them printable ASCII without blanks. "Subject: x" passes, "Hello world: x"
// fails at the blank and ": x" fails for its empty name. A line break is below 32, so a colon on a
// later line does not count either.
bool HasHeaderBlock(std::string_view raw) {
  // An mbox "From " separator line is skipped by GMime; look at the line after it.
  if (raw.starts_with("From ")) {
    auto nl = raw.find('\n');
    // A separator line with nothing after it leaves an empty view, which has no colon and so gives
    // false.
    raw = nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
  }
  auto colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : raw.substr(0, colon)) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
  }
  return true;
}

// Parses `bytes`, whose ownership passes to `*stream`: the memory stream holding the one copy
// of the input, which the parsed parts refer to.
GMimeMessage* Parse(GByteArray* bytes, std::size_t lead, ParseFindings* findings,
                    GMimeStream** stream) {
  *stream = g_mime_stream_mem_new_with_byte_array(bytes);  // owns `bytes`
  // Blank lines before the first header are skipped; the source keeps them, so the message is
  // still written back as it came.
  GPtr<GMimeStream> input(lead == 0 ? GMIME_STREAM(g_object_ref(*stream))
                                    : g_mime_stream_substream(*stream, static_cast<gint64>(lead),
                                                              static_cast<gint64>(bytes->len)));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(input.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  // Keeps the parts as windows on the input stream instead of copies. WindowOf, PartBody and
  // SpliceBody depend on this to find a part's bytes in the source.
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  // A fresh options object per parse carries this parse's findings.
  GMimeParserOptions* options = g_mime_parser_options_new();
  // Tried in this order for header text with raw 8-bit bytes. UTF-8 has to come first, because
  // text in it would mostly decode as windows-1252 as well, but to the wrong characters. The list
  // ends with a null pointer.
  const char* charsets[] = {"UTF-8", "windows-1252", nullptr};
  g_mime_parser_options_set_fallback_charsets(options, charsets);
  g_mime_parser_options_set_warning_callback(options, OnParserWarning, nullptr);
  // Set for this one call only: the findings are a local of the calling function, and the pointer
  // would dangle once that returns.
  current_findings = findings;
  GMimeMessage* message = g_mime_parser_construct_message(parser.get(), options);
  current_findings = nullptr;
  g_mime_parser_options_free(options);
  return message;
}

}  // namespace

// Gives the helpers in this file access to MessageBytes::Release, so that the byte array moves
// into a GMime stream without a copy.
class MessageBytesAccess {
 public:
  static GByteArray* Release(MessageBytes& raw) { return raw.Release(); }
};

namespace {

// Rejects input that cannot be a message before GMime sees it, then parses. On success the caller
// owns the returned message. It also owns *stream whenever that was set, even if the parse failed;
// the early failures leave it untouched, so the caller must initialise it to null.
Result<GMimeMessage*> ParseChecked(MessageBytes raw, ParseFindings* findings,
                                   GMimeStream** stream) {
  const std::size_t lead = LeadingBlankLines(raw.view());
  const std::string_view text = raw.view().substr(lead);
  if (strings::Trim(text, strings::kBlanksAndLineBreaks).empty()) return Fail("empty message");
  if (!HasHeaderBlock(text)) return Fail("message has no header block");
  // `lead` was measured before this call because Release leaves `raw` empty. It is passed on so
  // that Parse can start after the blank lines while the stream still holds them.
  GMimeMessage* message = Parse(MessageBytesAccess::Release(raw), lead, findings, stream);
  if (message == nullptr) {
    if (findings->header_name_at_start) return Fail("message has no header block");
    return Fail("unreadable MIME message");
  }
  return message;
}

}  // namespace

// The address helpers use GMime as well; one initialisation serves both.
void EnsureMimeInitialised() { emailutils::InitMimeLibrary(); }

std::string ParseError::String() const {
  if (Detail.empty()) return Name;
  return Name + ": " + Detail;
}

Envelope::Envelope() = default;

// Both pointers are references owned here and either may be null: the source when the envelope was
// built from an existing message, the message when a parse failed.
Envelope::~Envelope() {
  if (message_ != nullptr) g_object_unref(message_);
  if (source_ != nullptr) g_object_unref(source_);
}

// The two references are swapped for null so that the moved-from object's destructor does not
// release them again. The part lists stay valid because they point at GMime objects, which do not
// move.
Envelope::Envelope(Envelope&& other) noexcept
    : message_(std::exchange(other.message_, nullptr)),
      source_(std::exchange(other.source_, nullptr)),
      modified_(other.modified_),
      splices_(std::move(other.splices_)),
      body_offset_(other.body_offset_),
      text_(std::move(other.text_)),
      html_(std::move(other.html_)),
      has_text_(other.has_text_),
      has_html_(other.has_html_),
      attachments_(std::move(other.attachments_)),
      inlines_(std::move(other.inlines_)),
      other_parts_(std::move(other.other_parts_)),
      errors_(std::move(other.errors_)) {}

// The held references are released before the new ones are taken. The self check matters: without
// it, assigning an envelope to itself would release its own message and then go on using it.
Envelope& Envelope::operator=(Envelope&& other) noexcept {
  if (this != &other) {
    if (message_ != nullptr) g_object_unref(message_);
    message_ = std::exchange(other.message_, nullptr);
    if (source_ != nullptr) g_object_unref(source_);
    source_ = std::exchange(other.source_, nullptr);
    modified_ = other.modified_;
    splices_ = std::move(other.splices_);
    body_offset_ = other.body_offset_;
    text_ = std::move(other.text_);
    html_ = std::move(other.html_);
    has_text_ = other.has_text_;
    has_html_ = other.has_html_;
    attachments_ = std::move(other.attachments_);
    inlines_ = std::move(other.inlines_);
    other_parts_ = std::move(other.other_parts_);
    errors_ = std::move(other.errors_);
  }
  return *this;
}

// The result is borrowed from the message. It is null without a message and also when the message
// has no body part.
GMimeObject* Envelope::root() const {
  return message_ == nullptr ? nullptr : g_mime_message_get_mime_part(message_);
}

// The pointer goes into errors_, so it must not be kept across AddErrors, a move or the end of the
// envelope.
const ParseError* Envelope::FirstSevereError() const {
  for (const auto& e : errors_) {
    if (e.Severe) return &e;
  }
  return nullptr;
}

// Returns the fields in list order, repeated names included, each with a decoded and a raw value.
// Only the decoded value is forced to valid UTF-8; the raw one may hold any bytes. Fields kept
// with the body, as HeaderCount describes, are not among them.
std::vector<Envelope::HeaderField> Envelope::HeaderFields() const {
  std::vector<HeaderField> fields;
  if (message_ == nullptr) return fields;
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message_));
  int n = g_mime_header_list_get_count(list);
  fields.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(h);
    const char* value = g_mime_header_get_value(h);
    const char* raw = g_mime_header_get_raw_value(h);
    fields.push_back(HeaderField{name != nullptr ? name : "",
                                 MakeValidUtf8(Unfold(value != nullptr ? value : "")),
                                 Unfold(raw != nullptr ? raw : "")});
  }
  return fields;
}

std::size_t Envelope::HeaderCount() const {
  if (message_ == nullptr) return 0;
  // The library keeps the Content-* fields with the message's body, the rest with the message.
  int n = g_mime_header_list_get_count(g_mime_object_get_header_list(GMIME_OBJECT(message_)));
  // A message whose body part is missing counts its own fields only.
  if (GMimeObject* body = root(); body != nullptr) {
    n += g_mime_header_list_get_count(g_mime_object_get_header_list(body));
  }
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::vector<std::string> Envelope::HeaderNames() const {
  std::vector<std::string> names;
  if (message_ == nullptr) return names;
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message_));
  int n = g_mime_header_list_get_count(list);
  names.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = g_mime_header_get_name(g_mime_header_list_get_header_at(list, i));
    names.emplace_back(name != nullptr ? name : "");
  }
  return names;
}

// Gives the decoded values of all fields with this name, compared without regard to ASCII case, in
// list order. An absent field gives an empty list, whereas a field present but blank gives an
// empty string.
std::vector<std::string> Envelope::HeaderValues(std::string_view name) const {
  std::vector<std::string> values;
  if (message_ == nullptr) return values;
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message_));
  int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* hname = g_mime_header_get_name(h);
    // The view need not end in a NUL, which the C comparison requires, hence the string made from
    // it.
    if (hname == nullptr || g_ascii_strcasecmp(hname, std::string(name).c_str()) != 0) continue;
    const char* v = g_mime_header_get_value(h);
    values.push_back(MakeValidUtf8(Unfold(v != nullptr ? v : "")));
  }
  return values;
}

// Like HeaderValues, but encoded words stay encoded and the bytes are not checked for valid UTF-8;
// only folding and the outer blanks are removed.
std::vector<std::string> Envelope::RawHeaderValues(std::string_view name) const {
  std::vector<std::string> values;
  if (message_ == nullptr) return values;
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message_));
  int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* hname = g_mime_header_get_name(h);
    if (hname == nullptr || g_ascii_strcasecmp(hname, std::string(name).c_str()) != 0) continue;
    const char* v = g_mime_header_get_raw_value(h);
    values.push_back(Unfold(v != nullptr ? v : ""));
  }
  return values;
}

namespace {

// The end of the header field that starts at `at` in `src`: after the line ending of its last
// line, folded lines (those starting with a blank) included.
std::size_t FieldEnd(std::string_view src, std::size_t at) {
  // In "A: 1\r\n b\r\nC: 2" with `at` 0, the first line feed is at 5 and a blank follows, so the
  // search goes on; the next is at 9 with "C" after it, and 10 is returned. A field without a
  // final line feed runs to the end of the source.
  for (;;) {
    std::size_t nl = src.find('\n', at);
    if (nl == std::string_view::npos) return src.size();
    at = nl + 1;
    if (at >= src.size() || (src[at] != ' ' && src[at] != '\t')) return at;
  }
}

// Gives the array behind a memory stream, still owned by the stream, and null for a null stream or
// one of another kind. Comparing these pointers tells whether a part still lies in the source
// buffer.
GByteArray* BytesOf(GMimeStream* stream) {
  return stream != nullptr && GMIME_IS_STREAM_MEM(stream)
             ? g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream))
             : nullptr;
}

// The window of `part`'s content stream on its memory buffer: {buffer, start, length}.
struct BodyWindow {
  GByteArray* bytes = nullptr;
  std::size_t start = 0, length = 0;
};
std::optional<BodyWindow> WindowOf(GMimePart* part) {
  GMimeDataWrapper* content = part == nullptr ? nullptr : g_mime_part_get_content(part);
  GMimeStream* stream = content == nullptr ? nullptr : g_mime_data_wrapper_get_stream(content);
  GByteArray* bytes = BytesOf(stream);
  if (bytes == nullptr) return std::nullopt;
  const gint64 start = stream->bound_start;
  // A negative end means the stream has no upper bound, so the window then reaches to the end of
  // the buffer.
  const gint64 end = stream->bound_end < 0 ? static_cast<gint64>(bytes->len) : stream->bound_end;
  // Callers rely on start <= end <= buffer size: they subtract and form pointers without checking
  // again.
  if (start < 0 || end < start || static_cast<guint64>(end) > bytes->len) return std::nullopt;
  return BodyWindow{bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)};
}

}  // namespace

// A view of the input as it was read, leading blank lines included. Splices do not change it. It
// is empty for an envelope without a source and lives as long as source_ does.
std::string_view Envelope::Source() const {
  GByteArray* bytes = BytesOf(source_);
  if (bytes == nullptr) return {};
  return {reinterpret_cast<const char*>(bytes->data), bytes->len};
}

// Picks the line ending for text inserted at `pos`, so that it matches its surroundings. The next
// line feed decides, or the one before if none follows: in "A: 1\r\nB" position 6 has none after
// it, the one at 5 is found backwards, and the "\r" at 4 makes it CRLF. Text without any line feed
// gets "\n".
std::string_view Envelope::LineEndingAt(std::size_t pos) const {
  std::string_view src = Source();
  pos = std::min(pos, src.size());
  std::size_t nl = src.find('\n', pos);
  if (nl == std::string_view::npos)
    nl = pos == 0 ? std::string_view::npos : src.rfind('\n', pos - 1);
  if (nl == std::string_view::npos) return "\n";
  return nl > 0 && src[nl - 1] == '\r' ? std::string_view("\r\n") : std::string_view("\n");
}

// Removes all fields of this name, in two places: from GMime's list, so that the getters no longer
// show them, and from the source by a splice, so that Write leaves their lines out.
void Envelope::DeleteHeader(std::string_view name) {
  if (message_ == nullptr) return;
  std::string n(name);
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message_));
  const std::string_view src = Source();
  // Runs backwards because removing an entry shifts those after it.
  for (int i = g_mime_header_list_get_count(list) - 1; i >= 0; --i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* hname = g_mime_header_get_name(h);
    if (hname == nullptr || g_ascii_strcasecmp(hname, n.c_str()) != 0) continue;
    const gint64 offset = g_mime_header_get_offset(h);
    // Fields with no position in the source, such as one appended by SetHeader, need no removal
    // splice; their own insertion is withdrawn below.
    if (offset >= 0 && static_cast<guint64>(offset) < src.size()) {
      const auto at = static_cast<std::size_t>(offset);
      splices_.push_back(Splice{at, FieldEnd(src, at), {}, {}});
    }
    g_mime_header_list_remove_at(list, i);
    // Without source bytes a splice has nothing to act on, and the change can only be written from
    // the GMime tree.
    if (source_ == nullptr) modified_ = true;
  }
  // A field this envelope added is no longer added.
  std::erase_if(splices_, [&](const Splice& s) {
    // Only insertions made by SetHeader carry a header name. Removals and body splices have it
    // empty and are kept.
    return !s.header.empty() && g_ascii_strcasecmp(s.header.c_str(), n.c_str()) == 0;
  });
}

// Replaces all fields of this name by a single new one. With a source the new line goes to the top
// of the header block as an insertion; without one it is written wherever GMime's list has it.
void Envelope::SetHeader(std::string_view name, std::string_view value) {
  if (message_ == nullptr) return;
  DeleteHeader(name);
  // Header values must stay on one line whatever the caller passed.
  std::string v(value);
  // Each character is replaced separately, so "a\r\nb" becomes "a  b" with two blanks. Otherwise a
  // line break in the value would start a new header line.
  std::replace(v.begin(), v.end(), '\r', ' ');
  std::replace(v.begin(), v.end(), '\n', ' ');
  // The C call below would end the value at a NUL while the splice would keep it, so the two
  // records of the header would differ.
  std::erase(v, '\0');
  std::string n(name);
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message_));
  if (source_ != nullptr) {
    // At the start of the header block: where its first field stands (after any blank lines
    // or mbox separator before it).
    std::size_t at = std::string_view::npos;
    for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
      const gint64 offset = g_mime_header_get_offset(g_mime_header_list_get_header_at(list, i));
      if (offset >= 0) at = std::min(at, static_cast<std::size_t>(offset));
    }
    // Reached with npos when no remaining field has a position, for example after the only one was
    // deleted. The new field then goes right after the leading blank lines.
    if (at == std::string_view::npos || at > Source().size()) at = LeadingBlankLines(Source());
    // Begin and end are equal, which makes this an insertion that removes nothing. The name is
    // stored so that a later DeleteHeader or SetHeader can take it back.
    splices_.push_back(Splice{at, at, n + ": " + v + std::string(LineEndingAt(at)), n});
  } else {
    modified_ = true;
  }
  // The list is updated in both cases so that HeaderValues sees the new value at once. With a
  // source, its place at the end of the list differs from its place at the top of the written
  // message.
  g_mime_header_list_append(list, n.c_str(), v.c_str(), nullptr);
}

// Gives the part's body as it stands in the source, still transfer-encoded. There is none once
// SetPartContent has given the part a buffer of its own, nor without a source.
std::optional<std::string_view> Envelope::PartBody(GMimePart* part) const {
  auto window = WindowOf(part);
  if (!window || window->bytes != BytesOf(source_)) return std::nullopt;
  return Source().substr(window->start, window->length);
}

// Replaces the first `length` bytes of the part's body by `text`, which must already be in the
// part's transfer encoding because Write copies it as it is. False means that nothing was
// recorded. The length is compared with the end of the source and not of the part, so the caller
// must keep it within the body.
bool Envelope::SpliceBody(GMimePart* part, std::size_t length, std::string text) {
  auto window = WindowOf(part);
  if (!window || window->bytes != BytesOf(source_)) return false;
  if (length > Source().size() - window->start) return false;
  // The GMime tree is left alone, so the new text appears only in what Write builds from the
  // source, that is while modified_ is false.
  splices_.push_back(Splice{window->start, window->start + length, std::move(text), {}});
  return true;
}

std::string_view Envelope::PartLineEnding(GMimePart* part) const {
  auto window = WindowOf(part);
  // A part that does not lie in the source takes the line ending found from the start of the
  // message.
  return LineEndingAt(window && window->bytes == BytesOf(source_) ? window->start : 0);
}

// Unlike PartBody this accepts a part in any memory buffer, not just the source. The view is valid
// only while the part keeps its content stream.
std::optional<std::string_view> PartEncodedBody(GMimePart* part) {
  auto window = WindowOf(part);
  if (!window) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(window->bytes->data) + window->start,
                          window->length);
}

void Envelope::SetPartContent(GMimePart* part, std::string_view content) {
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(content.data(), content.size()));
  // The default encoding marks the new bytes as not encoded; GMime applies the part's transfer
  // encoding when it writes them. The wrapper and the part take references of their own, so the
  // local ones may go at the end of the scope.
  GPtr<GMimeDataWrapper> wrapper(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
  // From here on Write must serialise the tree, since the source still holds the old content.
  modified_ = true;
}

namespace {

// Strips CR and LF from every parameter value; true when one had any. (A NUL is never seen
// here: GMime's values end at it.)
bool CleanParams(GMimeParamList* params) {
  if (params == nullptr) return false;
  bool changed = false;
  const int n = g_mime_param_list_length(params);
  for (int i = 0; i < n; ++i) {
    GMimeParam* param = g_mime_param_list_get_parameter_at(params, i);
    const char* value = param == nullptr ? nullptr : g_mime_param_get_value(param);
    if (value == nullptr) continue;
    std::string v(value);
    // Values without a line break are not set again, so an unaffected part reports no change and
    // its header is left as received.
    if (v.find_first_of("\r\n") == std::string::npos) continue;
    std::erase_if(v, [](char c) { return c == '\r' || c == '\n'; });
    g_mime_param_set_value(param, v.c_str());
    changed = true;
  }
  return changed;
}

// A raw value that does not end its line was cut short by a NUL.
bool CutShort(GMimeHeader* header) {
  const char* raw = header == nullptr ? nullptr : g_mime_header_get_raw_value(header);
  return raw != nullptr && !std::string_view(raw).ends_with('\n');
}

// Gives every header of `headers` cut short by a NUL its line end back; true when one was.
bool RestoreLineEnds(GMimeHeaderList* headers) {
  bool changed = false;
  const int n = g_mime_header_list_get_count(headers);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
    if (!CutShort(h)) continue;
    // The copy is needed because setting the raw value replaces the string that the header
    // returned. Dropping the inner breaks also unfolds it: " a\r\n b" becomes " a b\n".
    std::string v(g_mime_header_get_raw_value(h));
    std::erase_if(v, [](char c) { return c == '\r' || c == '\n'; });
    v += '\n';
    g_mime_header_set_raw_value(h, v.c_str());
    changed = true;
  }
  return changed;
}

}  // namespace

// Headers that are whole are left byte for byte: the part's headers are covered by the body
// hash of a DKIM signature, which must still verify once the attachment is back in place.
void Envelope::CleanPartHeaders(GMimePart* part) {
  GMimeObject* object = GMIME_OBJECT(part);
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  if (GMimeContentType* ct = g_mime_object_get_content_type(object); ct != nullptr) {
    GMimeHeader* h = g_mime_header_list_get_header(headers, "Content-Type");
    // CleanParams stands first because it must run for its effect on the parameters, whatever
    // CutShort would say. The header is rebuilt from the parsed type if either finds something.
    if (CleanParams(g_mime_content_type_get_parameters(ct)) || CutShort(h)) {
      GString raw(g_mime_content_type_encode(ct, nullptr));
      if (h != nullptr && raw) g_mime_header_set_raw_value(h, raw.get());
      modified_ = true;
    }
  }
  if (GMimeContentDisposition* cd = g_mime_object_get_content_disposition(object); cd != nullptr) {
    GMimeHeader* h = g_mime_header_list_get_header(headers, "Content-Disposition");
    if (CleanParams(g_mime_content_disposition_get_parameters(cd)) || CutShort(h)) {
      GString raw(g_mime_content_disposition_encode(cd, nullptr));
      if (h != nullptr && raw) g_mime_header_set_raw_value(h, raw.get());
      modified_ = true;
    }
  }
  // Has to follow the two blocks above. Run first, it would end a cut Content-Type line as it is,
  // CutShort would no longer notice it, and the value would not be rebuilt from the parsed
  // parameters.
  if (RestoreLineEnds(headers)) modified_ = true;
  // The message's own headers are written before its body's Content-Type: one cut short would
  // run into it and take the structure that leads to this placeholder with it.
  if (message_ != nullptr &&
      RestoreLineEnds(g_mime_object_get_header_list(GMIME_OBJECT(message_)))) {
    modified_ = true;
  }
  // So are the headers of the message's body when it encloses this part (a multipart).
  if (GMimeObject* body = message_ ? g_mime_message_get_mime_part(message_) : nullptr;
      body != nullptr && body != object && RestoreLineEnds(g_mime_object_get_header_list(body))) {
    modified_ = true;
  }
}

// Has two routes. With a source and modified_ false, the original bytes are copied with the
// splices applied, so an unedited message comes back byte for byte. Otherwise GMime serialises the
// tree, and the splices are not consulted.
Result<std::string> Envelope::Write() const {
  if (!modified_ && source_ != nullptr) {
    const std::string_view src = Source();
    // Pointers are sorted instead of the splices, as the method is const. Insertions at the same
    // byte compare equal, and the stable sort keeps them in the order they were made.
    std::vector<const Splice*> order;
    order.reserve(splices_.size());
    for (const Splice& s : splices_) order.push_back(&s);
    // In input order; an insertion goes before a removal starting at the same byte.
    std::stable_sort(order.begin(), order.end(), [](const Splice* a, const Splice* b) {
      return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
    });
    std::string out;
    out.reserve(src.size());
    std::size_t at = 0;
    for (const Splice* s : order) {
      // `at` is the first source byte not yet copied or skipped, and it never moves back, so
      // overlapping removals do no harm. With source "ABCDEF", an insertion of "x" at 2 and a
      // removal from 2 to 4, this yields "AB", then "x", then skips to 4 and ends with "EF":
      // "ABxEF".
      if (s->begin > at) out.append(src.substr(at, s->begin - at));
      out += s->text;
      at = std::max(at, s->end);
    }
    if (at < src.size()) out.append(src.substr(at));
    return out;
  }
  if (message_ == nullptr) return Fail("no message to write");
  GPtr<GMimeStream> stream(g_mime_stream_mem_new());
  if (g_mime_object_write_to_stream(GMIME_OBJECT(message_), nullptr, stream.get()) < 0) {
    return Fail("failed in writing MIME message");
  }
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Finds the bytes of an attached message exactly as they stand in the source, where serialising
// the tree might change them. It walks the tree for the enclosing boundaries, takes the start from
// header offsets, then scans lines for the first such boundary. The view points into the outer
// envelope's source.
std::optional<std::string_view> EmbeddedMessageBytes(const Envelope& outer,
                                                     GMimeObject* message_part) {
  const std::string_view src = outer.Source();
  if (src.empty() || message_part == nullptr || !GMIME_IS_MESSAGE_PART(message_part)) {
    return std::nullopt;
  }
  // The boundaries of the multiparts that enclose the part.
  std::vector<std::string> boundaries;
  {
    struct Step {
      GMimeObject* obj;
      std::size_t depth;  // boundaries of the multiparts above it
    };
    std::vector<std::string> path;
    std::vector<Step> stack;
    if (GMimeObject* root = outer.root()) stack.push_back({root, 0});
    bool found = false;
    while (!stack.empty() && !found) {
      Step step = stack.back();
      stack.pop_back();
      // Cuts the path back to the ancestors of this step. After a nested multipart the path still
      // holds its boundary; a sibling at depth 1 reduces it to the root's alone.
      path.resize(step.depth);
      if (step.obj == message_part) {
        boundaries = path;
        found = true;
      } else if (GMIME_IS_MULTIPART(step.obj)) {
        GMimeMultipart* mp = GMIME_MULTIPART(step.obj);
        const char* b = g_mime_multipart_get_boundary(mp);
        path.emplace_back(b != nullptr ? b : "");
        // Pushed last to first, so that the first child is popped first.
        for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i) {
          if (GMimeObject* child = g_mime_multipart_get_part(mp, i)) {
            stack.push_back({child, step.depth + 1});
          }
        }
      }
    }
    // The walk does not enter attached messages, so a part inside one is not found here; neither
    // is a part of another envelope.
    if (!found) return std::nullopt;
  }
  // The body starts after the part's header block.
  std::size_t start = std::string_view::npos;
  GMimeHeaderList* list = g_mime_object_get_header_list(message_part);
  std::size_t last = 0;
  bool any = false;
  for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
    const gint64 offset = g_mime_header_get_offset(g_mime_header_list_get_header_at(list, i));
    if (offset < 0 || static_cast<guint64>(offset) >= src.size()) continue;
    // The field furthest into the source ends the header block, wherever it stands in the list.
    last = std::max(last, static_cast<std::size_t>(offset));
    any = true;
  }
  if (any) {
    start = FieldEnd(src, last);
    // Steps over the one blank line that separates the part's headers from its body.
    if (src.substr(start).starts_with("\r\n")) {
      start += 2;
    } else if (src.substr(start).starts_with("\n")) {
      start += 1;
    }
  } else if (GMimeMessage* inner =
                 g_mime_message_part_get_message(GMIME_MESSAGE_PART(message_part))) {
    // A part without headers of its own begins directly with the attached message, whose first
    // field then marks the start. npos is the largest value, so the minimum works from the first
    // field on.
    GMimeHeaderList* fields = g_mime_object_get_header_list(GMIME_OBJECT(inner));
    for (int i = 0; i < g_mime_header_list_get_count(fields); ++i) {
      const gint64 offset = g_mime_header_get_offset(g_mime_header_list_get_header_at(fields, i));
      if (offset >= 0) start = std::min(start, static_cast<std::size_t>(offset));
    }
  }
  if (start == std::string_view::npos || start > src.size()) return std::nullopt;
  // It ends before the line ending of the first line that is an enclosing boundary.
  std::size_t pos = start;
  while (pos < src.size()) {
    std::size_t nl = src.find('\n', pos);
    std::string_view line = src.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (line.starts_with("--")) {
      std::string_view rest = line.substr(2);
      // Blanks at the end of a boundary line, and the "\r" of its line ending, are not part of the
      // boundary.
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) {
        rest.remove_suffix(1);
      }
      for (const std::string& b : boundaries) {
        if (b.empty() || !rest.starts_with(b)) continue;
        std::string_view tail = rest.substr(b.size());
        // The rest must be empty or the closing "--". For boundary "b1" the lines "--b1" and
        // "--b1--" match, while "--b12" leaves "2" and does not.
        if (tail.empty() || tail == "--") {
          // The line ending before a boundary is the boundary's, unless the message would end
          // without one: a message ends with a line break, which its writer may have let the
          // boundary share.
          std::size_t end = pos;
          // With start 0, "x\r\n\r\n--b" has the boundary at 5; end drops to 3, a line feed stands
          // before it, and the message is "x\r\n". In "x\r\n--b" end drops from 3 to 1, "x" stands
          // before it, so end returns to 3 and the message is again "x\r\n".
          if (end > start && src[end - 1] == '\n') --end;
          if (end > start && src[end - 1] == '\r') --end;
          if (end == start || src[end - 1] != '\n') end = pos;
          return src.substr(start, end - start);
        }
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // No enclosing boundary follows, as when the part is the root or the input was cut off; the
  // message then runs to the end of the source.
  return src.substr(start);
}

// Adds the plain text, if asked for, and the part lists of an attached message to this envelope.
// HTML, errors and other parts are not taken over. No reference is taken on the parts, so the
// embedded envelope must outlive their use here.
void Envelope::AppendFrom(const Envelope& embedded, bool append_text) {
  if (append_text && !embedded.text_.empty()) {
    text_ += "\n\n";
    text_ += embedded.text_;
  }
  attachments_.insert(attachments_.end(), embedded.attachments_.begin(),
                      embedded.attachments_.end());
  inlines_.insert(inlines_.end(), embedded.inlines_.begin(), embedded.inlines_.end());
}

// Puts the given errors before those already held, which also gives them precedence in
// FirstSevereError.
void Envelope::AddErrors(const std::vector<ParseError>& errors) {
  errors_.insert(errors_.begin(), errors.begin(), errors.end());
}

// Sorts the leaf parts: the first plain text and the first HTML part that are not attachments
// become the bodies, the others go to the attachments or inlines. It appends to the lists, so it
// must run only once per envelope. With decode_bodies false it notes that bodies exist but neither
// decodes them nor checks base64.
void Envelope::Classify(bool decode_bodies) {
  GMimeObject* top = root();
  if (top == nullptr) return;
  // Depth-first, in document order, without recursion: a hostile message may nest deeply.
  std::vector<GMimeObject*> stack{top};
  int leaf_index = 0;
  while (!stack.empty()) {
    GMimeObject* obj = stack.back();
    stack.pop_back();
    if (GMIME_IS_MULTIPART(obj)) {
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i) {
        GMimeObject* child = g_mime_multipart_get_part(mp, i);
        if (child != nullptr) stack.push_back(child);
      }
      continue;
    }
    if (GMIME_IS_MESSAGE_PART(obj)) {
      // Attached messages are listed but not entered, so their text and parts do not mix with
      // those of this message.
      other_parts_.push_back(obj);
      continue;
    }
    if (!GMIME_IS_PART(obj)) continue;
    GMimePart* part = GMIME_PART(obj);
    // Counts from 1 over the leaf parts in document order; the number appears in the detail of a
    // base64 error.
    ++leaf_index;
    const char* disp_c = g_mime_object_get_disposition(obj);
    std::string disposition = strings::Lower(disp_c != nullptr ? disp_c : "");
    std::string type = PartMediaType(obj);
    bool is_attachment = disposition == "attachment";
    if (!is_attachment && type == "text/plain" && !has_text_) {
      has_text_ = true;
      if (decode_bodies && GMIME_IS_TEXT_PART(obj)) {
        GString t(g_mime_text_part_get_text(GMIME_TEXT_PART(obj)));
        text_ = MakeValidUtf8(t ? std::string(t.get()) : std::string());
      }
    } else if (!is_attachment && type == "text/html" && !has_html_) {
      has_html_ = true;
      if (decode_bodies && GMIME_IS_TEXT_PART(obj)) {
        GString t(g_mime_text_part_get_text(GMIME_TEXT_PART(obj)));
        html_ = MakeValidUtf8(t ? std::string(t.get()) : std::string());
      }
    } else if (is_attachment) {
      attachments_.push_back(part);
    } else if (disposition == "inline" || type.starts_with("text/") || PartFileName(part).empty()) {
      // Also takes further text bodies, whatever their name, and parts with neither a disposition
      // nor a file name. A named application/pdf without a disposition goes to the attachments
      // instead.
      inlines_.push_back(part);
    } else {
      attachments_.push_back(part);
    }
    // The check reads the encoded bytes, because the decoder skips what it does not know and its
    // output would not show the damage. The finding is not severe, so the message stays usable.
    if (decode_bodies && PartIsBase64(part)) {
      GMimeDataWrapper* content = g_mime_part_get_content(part);
      Base64Checker checker;
      if (content != nullptr) {
        ForEachChunk(g_mime_data_wrapper_get_stream(content),
                     [&](std::string_view piece) { checker.Feed(piece); });
      }
      if (checker.Corrupt()) {
        std::string name = PartFileName(part);
        errors_.push_back(ParseError{
            "malformed base64 content",
            "part " + std::to_string(leaf_index) + (name.empty() ? "" : " (" + name + ")"), false});
      }
    }
  }
}

// Counts the bytes of the empty lines at the start: "\r\n\nA" gives 3. A "\r" without "\n" is no
// line ending here and stops the count.
std::size_t LeadingBlankLines(std::string_view data) {
  std::size_t at = 0;
  for (;;) {
    if (data.substr(at).starts_with("\n")) {
      at += 1;
    } else if (data.substr(at).starts_with("\r\n")) {
      at += 2;
    } else {
      return at;
    }
  }
}

// The length up to and including the first empty line: for "A: 1\n\nbody" the second line starts
// at 5, is empty, and the result is 6. Without an empty line there is no result. An empty line at
// the very start would end the block at once, so callers skip leading blank lines first.
std::optional<std::size_t> HeaderBlockLength(std::string_view data) {
  std::size_t line = 0;
  while (line < data.size()) {
    if (data[line] == '\n') return line + 1;
    if (data[line] == '\r' && line + 1 < data.size() && data[line + 1] == '\n') return line + 2;
    auto nl = data.find('\n', line);
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  return std::nullopt;
}

MessageBytes::MessageBytes() : bytes_(g_byte_array_new()) {}

MessageBytes::MessageBytes(std::string_view bytes) : MessageBytes() {
  // A GByteArray counts its bytes in a guint. Larger input is not stored in part; it only sets the
  // flag that the reading functions turn into an error.
  if (bytes.size() <= G_MAXUINT) {
    g_byte_array_append(bytes_, reinterpret_cast<const guint8*>(bytes.data()),
                        static_cast<guint>(bytes.size()));
  } else {
    too_large_ = true;
  }
}

MessageBytes::~MessageBytes() {
  if (bytes_ != nullptr) g_byte_array_unref(bytes_);
}

// The moved-from object is left without an array, a state that view, Reserve and Append all allow
// for.
MessageBytes::MessageBytes(MessageBytes&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), too_large_(other.too_large_) {}

MessageBytes& MessageBytes::operator=(MessageBytes&& other) noexcept {
  if (this != &other) {
    if (bytes_ != nullptr) g_byte_array_unref(bytes_);
    bytes_ = std::exchange(other.bytes_, nullptr);
    too_large_ = other.too_large_;
  }
  return *this;
}

// Only a hint: a size beyond the limit is ignored here and left for Append to refuse.
void MessageBytes::Reserve(std::size_t n) {
  if (bytes_ == nullptr || n <= bytes_->len || n > G_MAXUINT) return;
  // Growing and shrinking back keeps the bytes and leaves the capacity.
  guint len = bytes_->len;
  g_byte_array_set_size(bytes_, static_cast<guint>(n));
  g_byte_array_set_size(bytes_, len);
}

Status MessageBytes::Append(std::string_view piece) {
  if (bytes_ == nullptr) bytes_ = g_byte_array_new();
  // Written as a subtraction because a sum of the sizes could wrap round. The flag stays set, so
  // after one refused piece later ones are refused too, and a message with a gap in it cannot come
  // about.
  if (too_large_ || piece.size() > G_MAXUINT - bytes_->len) {
    too_large_ = true;
    return Fail("message too large");
  }
  g_byte_array_append(bytes_, reinterpret_cast<const guint8*>(piece.data()),
                      static_cast<guint>(piece.size()));
  return Ok();
}

// The view is invalid after an Append or a Reserve, as either may move the array.
std::string_view MessageBytes::view() const {
  if (bytes_ == nullptr) return {};
  return {reinterpret_cast<const char*>(bytes_->data), bytes_->len};
}

// Hands the array and its ownership to the caller. What remains is an empty object that a later
// Append can fill anew.
GByteArray* MessageBytes::Release() { return std::exchange(bytes_, nullptr); }

Result<Envelope> ReadEnvelope(std::string_view raw) { return ReadEnvelope(MessageBytes(raw)); }

Result<Envelope> ReadEnvelope(MessageBytes raw) {
  EnsureMimeInitialised();
  if (raw.too_large()) return Fail("message too large");
  ParseFindings findings;
  GMimeStream* source = nullptr;
  auto message = ParseChecked(std::move(raw), &findings, &source);
  Envelope env;
  env.source_ = source;  // released with env, also on failure
  if (!message) return Fail(message.error());
  env.message_ = *message;
  // Must come before Classify, which adds its base64 findings to this list; assigned afterwards,
  // they would be lost.
  env.errors_ = std::move(findings.errors);
  env.Classify(true);
  return env;
}

Result<Envelope> ReadHeadersOnly(std::string_view raw) {
  EnsureMimeInitialised();
  ParseFindings findings;
  GMimeStream* source = nullptr;
  // The body is not read at all: however many parts it holds, they cost nothing here.
  const std::size_t lead = LeadingBlankLines(raw);
  // Keeps the leading blank lines, so that header offsets still count from the start of the input.
  // Without an empty line after the headers the whole input is parsed.
  if (auto length = HeaderBlockLength(raw.substr(lead))) raw = raw.substr(0, lead + *length);
  MessageBytes block(raw);
  if (block.too_large()) return Fail("message too large");
  auto message = ParseChecked(std::move(block), &findings, &source);
  Envelope env;
  env.source_ = source;  // released with env, also on failure
  if (!message) return Fail(message.error());
  env.message_ = *message;
  env.errors_ = std::move(findings.errors);
  // Classify is not run, so the texts and part lists stay empty.
  return env;
}

Result<Envelope> ReadHeadersKeepingBody(MessageBytes raw) {
  if (raw.too_large()) return Fail("message too large");
  const std::size_t lead = LeadingBlankLines(raw.view());
  auto length = HeaderBlockLength(raw.view().substr(lead));
  // With nothing after the header block, or no end to it, there is no body to keep apart, and the
  // plain header parse already holds all the input.
  if (!length || lead + *length >= raw.size()) return ReadHeadersOnly(raw.view());
  auto env = ReadHeadersOnly(raw.view().substr(0, lead + *length));
  if (!env) return env;
  // The header parse holds the block alone; the source becomes the whole input.
  g_object_unref(env->source_);
  // The header offsets found in the block remain correct because the block is a prefix of the
  // whole input; DeleteHeader and SetHeader therefore work on the new source, and Write carries
  // the unparsed body along.
  env->source_ = g_mime_stream_mem_new_with_byte_array(MessageBytesAccess::Release(raw));
  env->body_offset_ = lead + *length;
  return env;
}

// Wraps a message already built elsewhere and takes a reference of its own, so the caller keeps
// and still has to release its own. There is no source, so Write always serialises the tree.
Result<Envelope> EnvelopeFromMessage(GMimeMessage* message) {
  EnsureMimeInitialised();
  if (message == nullptr) return Fail("no message");
  if (g_mime_header_list_get_count(g_mime_object_get_header_list(GMIME_OBJECT(message))) == 0) {
    return Fail("message has no header block");
  }
  Envelope env;
  env.message_ = GMIME_MESSAGE(g_object_ref(message));
  env.Classify(true);
  return env;
}

// Lists the leaf parts in document order and, unlike Classify, goes into attached messages as
// well. The pointers are borrowed and valid while the envelope keeps its message.
std::vector<GMimePart*> LeafParts(const Envelope& envelope) {
  std::vector<GMimePart*> leaves;
  std::vector<GMimeObject*> stack;
  if (GMimeObject* root = envelope.root(); root != nullptr) stack.push_back(root);
  while (!stack.empty()) {
    GMimeObject* obj = stack.back();
    stack.pop_back();
    if (GMIME_IS_MULTIPART(obj)) {
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i) {
        if (GMimeObject* child = g_mime_multipart_get_part(mp, i)) stack.push_back(child);
      }
    } else if (GMIME_IS_MESSAGE_PART(obj)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
      if (inner != nullptr && g_mime_message_get_mime_part(inner) != nullptr) {
        stack.push_back(g_mime_message_get_mime_part(inner));
      }
    } else if (GMIME_IS_PART(obj)) {
      leaves.push_back(GMIME_PART(obj));
    }
  }
  return leaves;
}

// Returns the content with its transfer encoding undone; the character set is not converted.
// `corrupt` may be null, which saves the base64 check.
std::string PartContent(GMimePart* part, bool* corrupt) {
  if (corrupt != nullptr) *corrupt = false;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  std::string out;
  if (raw != nullptr && g_mime_stream_length(raw) > 0) {
    // Decoded content is never longer than the encoded text.
    out.reserve(static_cast<size_t>(g_mime_stream_length(raw)));
  }
  bool decode = encoding == GMIME_CONTENT_ENCODING_BASE64 ||
                encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
                encoding == GMIME_CONTENT_ENCODING_UUENCODE;
  // Other encodings, such as 7bit or binary, leave the bytes as they are, so they are copied
  // unchanged.
  if (!decode) {
    ForEachChunk(raw, [&](std::string_view piece) { out.append(piece); });
    return out;
  }
  // Holds the unfinished group between calls, so a piece may end in the middle of four base64
  // characters.
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  Base64Checker checker;
  // Decodes straight into `out`, growing it by the most each step can write.
  auto append_decoded = [&](std::string_view piece, bool flush) {
    size_t have = out.size();
    size_t room = g_mime_encoding_outlen(&state, piece.size()) + 16;
    out.resize_and_overwrite(have + room, [&](char* data, size_t) {
      char* in = const_cast<char*>(piece.data());
      size_t n = flush ? g_mime_encoding_flush(&state, in, piece.size(), data + have)
                       : g_mime_encoding_step(&state, in, piece.size(), data + have);
      // Sets the string's final size to what was really written; the spare room asked for above is
      // dropped again.
      return have + n;
    });
  };
  ForEachChunk(raw, [&](std::string_view piece) {
    if (corrupt != nullptr && encoding == GMIME_CONTENT_ENCODING_BASE64) checker.Feed(piece);
    append_decoded(piece, false);
  });
  // Needed after the last piece to write out what the decoder still holds back.
  append_decoded({}, true);
  // For encodings other than base64 the checker was fed nothing, and an empty count is not
  // corrupt.
  if (corrupt != nullptr) *corrupt = checker.Corrupt();
  return out;
}

std::string PartFileName(GMimePart* part) {
  const char* name = g_mime_part_get_filename(part);
  return name == nullptr
             ? std::string()
             : MakeValidUtf8(std::string(strings::Trim(name, strings::kBlanksAndLineBreaks)));
}

// Lower-cased, so callers can compare it directly. A part without a type counts as text/plain, the
// default of the MIME standard.
std::string PartMediaType(GMimeObject* part) {
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  if (ct == nullptr) return "text/plain";
  GString type(g_mime_content_type_get_mime_type(ct));
  return type ? strings::Lower(type.get()) : std::string("text/plain");
}

bool PartIsBase64(GMimePart* part) {
  return g_mime_part_get_content_encoding(part) == GMIME_CONTENT_ENCODING_BASE64;
}

namespace {

// Foreign is 0 so that table entries not set by MakeBase64Classes fall into that class by
// themselves.
enum : std::uint8_t { kB64Data = 1, kB64Pad = 2, kB64Space = 3, kB64Foreign = 0 };

constexpr std::array<std::uint8_t, 256> MakeBase64Classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kB64Data;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kB64Data;
  for (int c = '0'; c <= '9'; ++c) t[c] = kB64Data;
  t['+'] = t['/'] = kB64Data;
  t['='] = kB64Pad;
  t[' '] = t['\t'] = t['\r'] = t['\n'] = kB64Space;
  return t;
}
constexpr std::array<std::uint8_t, 256> kBase64Classes = MakeBase64Classes();

}  // namespace

// May be called with pieces cut anywhere, as the counts and the flag carry over in the members.
// Blocks of plain data are counted quickly; a block with anything else in it is taken byte by byte
// through the table.
void Base64Checker::Feed(std::string_view piece) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const auto* end = p + piece.size();
  while (p < end) {
    // At most 255 bytes, so that the 8-bit counters below cannot overflow.
    size_t block = std::min<size_t>(static_cast<size_t>(end - p), 255);
    // Once padding has been seen, further data is an error that the fast loop cannot notice, so
    // the rest takes the slow path.
    if (pad_ == 0) {
      // The common case, data and line breaks only, counted in a loop the compiler can
      // vectorise: each byte falls in at most one of the disjoint classes summed.
      std::uint8_t data = 0, spaces = 0;
      for (size_t i = 0; i < block; ++i) {
        std::uint8_t c = p[i];
        // Setting bit 0x20 folds upper case onto lower, and the unsigned subtraction makes
        // anything below 'a' wrap to a large number: 'Q' (0x51) becomes 0x71, less 0x61 is 16,
        // below 26. The digit test works the same way.
        data += static_cast<std::uint8_t>(static_cast<std::uint8_t>((c | 0x20) - 'a') < 26);
        data += static_cast<std::uint8_t>(static_cast<std::uint8_t>(c - '0') < 10);
        // The two differ in one bit only: 0x2B | 4 is 0x2F, and 0x2F stays as it is.
        data += static_cast<std::uint8_t>((c | 4) == '/');  // '+' or '/'
        spaces += static_cast<std::uint8_t>(c == ' ');
        spaces += static_cast<std::uint8_t>(static_cast<std::uint8_t>(c - '\t') < 2);  // \t \n
        spaces += static_cast<std::uint8_t>(c == '\r');
      }
      // If some byte fell in no class, the local counts are dropped and the slow loop starts the
      // same block again, so nothing is counted twice.
      if (static_cast<size_t>(data) + spaces == block) {
        data_ += data;
        p += block;
        continue;
      }
    }
    for (const auto* stop = p + block; p < stop; ++p) {
      switch (kBase64Classes[*p]) {
        case kB64Space:
          break;
        case kB64Pad:
          ++pad_;
          break;
        case kB64Data:
          if (pad_ > 0) bad_ = true;  // data after padding
          ++data_;
          break;
        default:
          bad_ = true;  // a byte outside the alphabet
          ++data_;
      }
    }
  }
}

// Data and padding together must make whole groups of four. "QUI=" has 3 + 1 and passes, "QUI"
// lacks its padding and fails, and "====" fails for more than two pads. Empty input is not
// corrupt.
bool Base64Checker::Corrupt() const { return bad_ || pad_ > 2 || (data_ + pad_) % 4 != 0; }

bool IsCorruptBase64(std::string_view encoded) {
  Base64Checker checker;
  checker.Feed(encoded);
  return checker.Corrupt();
}

}  // namespace korvid::parser
