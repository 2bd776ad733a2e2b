// The message parser: turns the raw bytes of one message into the records the archive works
// with, and decides the two identities the archive rests on.
//
// - The HUID of a message is an XXH64 over selected header values (not the body, not Bcc, not
//   Date), so the same message arriving twice, by several blind copies or by SMTP and import,
//   is one archived message. ParseJustHeaders (SMTP intake, import) and ParseFullMsg (indexer)
//   run the same header collection, so both give the same HUID for the same bytes and options,
//   unless the message is an Exchange journal report, which only the full parse unwraps.
// - The AUID of an attachment is an XXH64 over its decoded content, so one file travelling in
//   many messages is stored once. Stored attachments are replaced inside the kept message by
//   the placeholder "X-Korvid-AUID:<AUID> <recipe>", the recipe telling how to encode the
//   content back into exactly the body it replaced. The message is otherwise kept as received,
//   byte for byte, so that a rebuilt message is the message received.
//
// Every function works only on the values it is given and may run in many threads at once.
// An EmailMetadata is a movable, non-copyable value that owns its parsed MIME tree; it is not
// safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/parser/fts_doc.h"
#include "internal/parser/mime.h"
#include "internal/types/ids.h"

namespace korvid::parser {

// The header that names the mailbox owning an imported message.
inline constexpr std::string_view kOwnerHeader = "X-Korvid-Owner";
// Text that replaces the body of a stored attachment, followed by its AUID in decimal.
inline constexpr std::string_view kPlaceholderPrefix = "X-Korvid-AUID:";

// The error of a parse whose message has more header fields than ParseOptions allows.
inline constexpr std::string_view kTooManyHeaderFields = "TOO_MANY_HEADER_FIELDS";

// The header field that archiving adds to a message it keeps whole (its structure is past the
// limits, so no part of it was replaced by a placeholder). Rebuild and verify leave such a
// message as it is; archiving removes the field from every message it receives, so only
// archiving can set it.
inline constexpr std::string_view kKeptWholeHeader = "X-Korvid-Kept-Whole";

// The owner rule of a parse; everything off when a caller gives no options.
struct ParseOptions {
  std::string Owner = {};          // mailbox that owns the message, from the caller
  bool SetOwnerHeader = false;     // write Owner into the owner header
  bool DeleteOwnerHeader = false;  // remove any owner header the message carries
  // Top-level header fields a message may have; beyond it the parse fails with
  // kTooManyHeaderFields. 0: no limit.
  std::size_t MaxHeaderFields = 0;
  // MIME entities a full parse reads, and how deeply they may nest (0: no limit). A message past
  // either is kept whole: its header fields are read, its body is neither read nor split into
  // attachments, and a finding says why.
  std::size_t MaxMimeParts = 0;
  std::size_t MaxMimeDepth = 0;
  // When the message arrived; its date when it has no Date that can be read (the time of
  // parsing when unset).
  std::optional<std::chrono::sys_seconds> ArrivalTime = std::nullopt;
};

// Header name as canonicalised for the header map: each dash-separated word capitalised
// ("Message-Id", "X-Envelope-To"). Names holding bytes outside the header-name set are kept
// as written.
std::string CanonicalHeaderName(std::string_view name);

// Top-level header name -> decoded values, one per header line. From, To, Cc and Bcc hold
// exactly one value, the decoded first one (the full-text document shows them as one text).
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The zero time of a message without Date: 0001-01-01 00:00:00 UTC.
inline constexpr std::chrono::sys_seconds kZeroTime{std::chrono::seconds(-62135596800LL)};

// The header-derived facts of one message.
struct EmailHeaders {
  std::string From;  // decoded first From, only when its address is valid; else empty
  std::string To;
  std::string Cc;
  std::string Bcc;
  // Date as written (any year from 1 to 9999); the arrival time when it is absent or cannot be
  // read (ParseOptions::ArrivalTime).
  std::chrono::sys_seconds Date = kZeroTime;
  std::string Subject;
  std::string MessageID;
  std::string References;
  std::vector<std::string> InReplyTo;
  std::string Precedence;
  std::string ListID;
  std::string FromEmail;
  std::string FromDomain;
  std::vector<std::string> ToEmails;
  std::vector<std::string> CcEmails;
  std::vector<std::string> BccEmails;
  std::vector<std::string> Recipients;
  std::vector<std::string> RecipientDomains;
  std::vector<std::string> ReferenceMessageIDs;
  std::vector<std::string> EnvelopeTos;
  std::vector<std::string> EnvelopeDomains;
  std::vector<std::string> Participants;
  std::vector<std::string> ParticipantDomains;
  bool HasThread = false;
  bool IsBulk = false;
  ::korvid::HUID HUID;

  // Notes about values that were skipped (invalid X-Envelope-To pieces); never errors.
  std::vector<std::string> Notes;
};

// How a stored attachment's content is encoded back into the body it came from, written after
// the AUID in its placeholder. Text forms:
//   "raw"                     the body is the content (7bit, 8bit, binary);
//   "b64=<N> <lf|crlf>[ noeol]"  base64 in lines of N characters ending with LF or CR LF, the
//                              last one without its line ending when "noeol" is given;
//   "enc <lf|crlf>[ noeol]"   the MIME library's encoder for the part's transfer encoding
//                              (quoted-printable, uuencode), its line breaks written as given.
// Placeholders written before recipes existed carry none; their messages were written out by
// the MIME library, and are rebuilt by it.
struct BodyRecipe {
  enum class Kind { kRaw, kBase64, kEncoder };
  Kind kind = Kind::kRaw;
  std::size_t line_length = 0;  // kBase64: characters per line
  bool crlf = false;
  bool final_break = true;  // the last line ends with a line break

  std::string String() const;
  // Nullopt for text that is no recipe.
  static std::optional<BodyRecipe> Parse(std::string_view text);
  bool operator==(const BodyRecipe&) const = default;
};

// The recipe that turns `content` back into exactly `body` (the part's body as received) for a
// part of transfer encoding `encoding` ("base64", "quoted-printable", ..., empty for none), or
// nullopt when none does (odd wrapping, white space the encoder would not write).
std::optional<BodyRecipe> RecipeFor(std::string_view body, std::string_view content,
                                    std::string_view encoding);
// Same; `crlf` is the line ending to record for a body that holds no line break.
std::optional<BodyRecipe> RecipeFor(std::string_view body, std::string_view content,
                                    std::string_view encoding, bool crlf);
// `content` encoded by `recipe` for a part of transfer encoding `encoding`.
std::string EncodeBody(std::string_view content, const BodyRecipe& recipe,
                       std::string_view encoding);

// One attachment that is to be stored.
struct EmailAttachment {
  ::korvid::AUID AUID;
  GMimePart* SourcePart = nullptr;  // borrowed from the message's Envelope
  std::string FileName;
  std::string ContentType;  // media type, "type/subtype"
  std::string RawBytes;     // decoded content; handed to the walk's step, empty after it
  std::int64_t Size = 0;    // length of the decoded content
  std::int64_t SavedSize = 0;
  std::int64_t ArchivedSize = 0;
  // Set by WalkAttachment once its part holds the placeholder; a part whose body no recipe
  // reproduces is left as received (stored all the same, so it is found and de-duplicated as
  // any attachment, but the message keeps its own copy).
  bool Placeholder = false;
};

// What WalkAttachmentFunc reports for one attachment.
struct AttachmentStep {
  std::int64_t StoredSize = 0;
  int Duplicates = 0;  // 0 or 1
  std::chrono::nanoseconds Compression{0};
  std::chrono::nanoseconds Encryption{0};
  std::chrono::nanoseconds Save{0};
};

// Stores one attachment: (message HUID, archive directory, message date in Unix seconds,
// a private copy of the attachment).
using WalkAttachmentFunc = std::function<Result<AttachmentStep>(
    ::korvid::HUID huid, std::string_view dir, std::int64_t date, EmailAttachment& attachment)>;

struct WalkTotals {
  std::int64_t TotalSize = 0;   // decoded bytes of all attachments
  std::int64_t StoredSize = 0;  // bytes written by the callback
  int Duplicates = 0;
  std::chrono::nanoseconds Compression{0};
  std::chrono::nanoseconds Encryption{0};
  std::chrono::nanoseconds Save{0};
};

// The result of a full parse.
struct EmailMetadata : EmailHeaders {
  parser::Envelope Envelope;
  std::vector<EmailAttachment> Attachments;  // attachment parts first, then inline parts
  HeaderMap Headers;
  std::int64_t Size = 0;  // length of the raw message; set by the indexer
  int NumAttachments = 0;
  bool IsOutbound = false;  // set by the indexer
  bool IsInbound = false;   // set by the indexer

  // Hands each attachment to `fn` in order and, after each success, replaces the body of its
  // source part by the placeholder of the AUID that `fn` left on its copy (the content's own,
  // unless `fn` stored it under another one) with the recipe that gives the body back. A body
  // no recipe reproduces stays as received, unless it reads as a placeholder (which rebuild
  // would take for one): such a body is replaced all the same, with the recipe of the part's
  // encoding in its usual form, so its content comes back though not its exact bytes. Stops at
  // the first error, which it returns; attachments already handled keep their placeholders.
  // Of the entries of Attachments only AUID and Placeholder change.
  Result<WalkTotals> WalkAttachment(std::string_view dir, std::int64_t date,
                                    const WalkAttachmentFunc& fn);

  // The full-text document of the message; `now` is its "CreatedAt".
  Doc FullMsgToFTSDoc(std::chrono::sys_seconds now) const;
  Doc FullMsgToFTSDoc() const;
  Doc AttachmentToMap(const EmailAttachment& attachment) const;

  // The message as it is to be archived: the bytes received (for an unwrapped journal report,
  // those of the message it carries) with the owner rule's header fields and the placeholders
  // spliced in.
  Result<std::string> WriteMessage() const { return Envelope.Write(); }
};

// Parses a message's header block far enough to know its identity and participants. Fails only
// for a header block that cannot be read (empty input, no header block) and for more header
// fields than the options allow; on failure `out` is left empty.
Status ParseJustHeaders(std::string_view raw, const ParseOptions& options, EmailHeaders* out);
// Same, as a value.
Result<EmailHeaders> ParseJustHeaders(std::string_view raw, const ParseOptions& options = {});

// Full parse: headers, journal-report unwrapping, embedded messages, attachments. Fails only
// when the header block cannot be read; findings on the way (a part that cannot be read, an
// embedded message without headers) are recorded in the envelope's errors() and what can be
// read is read.
Result<EmailMetadata> ParseFullMsg(std::string_view raw, const ParseOptions& options = {});
// Same, taking the bytes without copying them.
Result<EmailMetadata> ParseFullMsg(MessageBytes raw, const ParseOptions& options = {});

// Placeholder check for a part body: {false, 0} when it is no placeholder; {true, AUID, recipe}
// for a valid one, in the form with a recipe or the earlier one without; the error
// "INVALID_AUID_IN_ATTACHMENT_PLACEHOLDER" when the AUID or the recipe is invalid.
struct PlaceholderCheck {
  bool IsPlaceholder = false;
  ::korvid::AUID AUID;
  std::optional<BodyRecipe> Recipe;
};
Result<PlaceholderCheck> ExtractAUIDFromPlaceholder(std::string_view body);
// The placeholder line, without line ending: "X-Korvid-AUID:<AUID>[ <recipe>]".
std::string PlaceholderFor(::korvid::AUID auid);
std::string PlaceholderFor(::korvid::AUID auid, const BodyRecipe& recipe);
// The placeholder in `part`, if any: archiving writes it as text into the body, whatever the
// part's transfer encoding; placeholders written before recipes existed are in the part's
// encoding, and are read from its decoded content.
Result<PlaceholderCheck> PartPlaceholder(GMimePart* part);

// Parts of a freshly read envelope (ReadEnvelope) that may carry placeholders, in the order
// ParseFullMsg lists attachments: attachment parts, then inline parts, of the message and of
// the messages embedded in it. Rebuilding an archived message fills these.
std::vector<GMimePart*> StorableParts(const Envelope& envelope);

// One placeholder that archiving wrote into a stored message.
struct ArchivedPlaceholder {
  GMimePart* Part = nullptr;
  ::korvid::AUID AUID;
  std::optional<BodyRecipe> Recipe;  // none in a message stored before recipes existed
};
// The placeholders archiving wrote into a stored message (read with ReadEnvelope), in the order
// of StorableParts (PartPlaceholder reads each). Archiving replaces exactly the parts ParseFullMsg lists as attachments: every
// attachment part with content, and every inline part with content carried as base64. Only those
// parts are read as placeholders; any other part keeps its text whatever it says, so a sender
// cannot have someone else's attachment put into a message by writing its placeholder. A message
// archiving kept whole (kKeptWholeHeader) has none. A part
// archiving replaces always holds a valid placeholder, so one whose body starts with the prefix
// but names no valid AUID fails with "INVALID_AUID_IN_ATTACHMENT_PLACEHOLDER". Rebuilding and
// verifying an archived message both rest on this rule.
Result<std::vector<ArchivedPlaceholder>> ArchivedPlaceholders(const Envelope& envelope);

// True when the header block of a stored `message` carries kKeptWholeHeader. Reads the header
// block only.
bool IsKeptWhole(std::string_view message);

// The content of the attachment `auid`; it must stay valid until the next call.
using AttachmentContentFunc = std::function<Result<std::string_view>(::korvid::AUID auid)>;
// `message` as stored by archiving, with each of its ArchivedPlaceholders replaced by the
// attachment `content_of` gives, encoded by its recipe, the rest of the message byte for byte.
// A message whose placeholders carry no recipe (stored before recipes existed) is written out
// by the MIME library as it was then. Any failure of reading the message or of `content_of`
// ends it.
Result<std::string> FillArchivedPlaceholders(std::string_view message,
                                             const AttachmentContentFunc& content_of);

// True when one of the header names is "X-MS-Journal-Report" (any case).
bool isExchangeJournalReport(const std::vector<std::string>& header_names);

// The HUID of the listed header values (see the table in the implementation).
::korvid::HUID genHUID(const EmailHeaders& headers);

}  // namespace korvid::parser
