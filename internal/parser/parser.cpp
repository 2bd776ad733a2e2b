#include "internal/parser/parser.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <set>
#include <utility>

#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/parser/html_text.h"
#include "internal/parser/shape.h"

namespace korvid::parser {
namespace {

namespace eu = korvid::emailutils;

bool IsTokenChar(unsigned char c) {
  if (g_ascii_isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Addresses written outside quoted strings and comments that the address-list reader skipped:
// "John Doe john@example.com" (no angle brackets), "John <john@example.com" (never closed), or
// local parts such as "foo..bar" and "john." that mobile carriers send. Each token holding an
// '@' that reads as an address counts.
std::vector<std::string> LooseAddresses(std::string_view raw) {
  std::vector<std::string> out;
  std::string token;
  auto flush = [&] {
    std::string_view t = strings::Trim(token, "<>\"'.,;:[]");
    if (t.find('@') != std::string_view::npos && eu::IsEmail(t)) out.push_back(strings::Lower(t));
    token.clear();
  };
  bool quoted = false;
  int comment = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (quoted) {
      if (c == '\\') ++i;
      if (c == '"') quoted = false;
      continue;
    }
    if (comment > 0) {
      if (c == '\\') ++i;
      if (c == '(') ++comment;
      if (c == ')') --comment;
      continue;
    }
    if (c == '"') {
      flush();
      quoted = true;
    } else if (c == '(') {
      flush();
      comment = 1;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' ||
               c == '<' || c == '>') {
      flush();
    } else {
      token += c;
    }
  }
  flush();
  return out;
}

// The addresses of an address header: those the address-list reader finds, then any it skipped
// (see LooseAddresses), each once.
std::vector<std::string> AddressesOf(std::string_view raw) {
  std::vector<std::string> out;
  for (const auto& a : eu::ParseAddressList(raw)) {
    if (!a.address.empty()) out.push_back(eu::StripExtension(a.address));
  }
  for (const auto& loose : LooseAddresses(raw)) {
    std::string address = eu::StripExtension(loose);
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

// The message identifiers of one References value: every "<...>" in it, or the trimmed value
// itself when it holds no angle brackets.
std::vector<std::string> SplitMessageIDs(std::string_view value) {
  std::vector<std::string> ids;
  std::size_t pos = 0;
  while ((pos = value.find('<', pos)) != std::string_view::npos) {
    std::size_t end = value.find('>', pos);
    if (end == std::string_view::npos) break;
    if (end > pos + 1) ids.emplace_back(value.substr(pos, end - pos + 1));
    pos = end + 1;
  }
  if (ids.empty()) {
    std::string_view t = strings::Trim(value, strings::kBlanksAndLineBreaks);
    if (!t.empty()) ids.emplace_back(t);
  }
  return ids;
}

std::chrono::sys_seconds Now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// A date as RFC 5322 writes it ("[Tue,] 3 Mar 2026 10:00[:00] +0100", with the obsolete
// two- and three-digit years, named zones and comments), for any year from 1 to 9999: the MIME
// library reads no year before 1960 and takes "0001" for 2001.
std::optional<std::chrono::sys_seconds> ParseWrittenDate(std::string_view value) {
  std::vector<std::string> tokens;
  std::string token;
  int comment = 0;
  for (char c : value) {
    if (c == '(') ++comment;
    if (comment > 0) {
      if (c == ')') --comment;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
      if (!token.empty()) tokens.push_back(std::move(token));
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  std::size_t i = 0;
  auto is_number = [](std::string_view t) {
    return !t.empty() && t.size() <= 4 &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (i < tokens.size() && !is_number(tokens[i])) ++i;  // day of the week
  if (tokens.size() < i + 4) return std::nullopt;
  const std::string& day_text = tokens[i];
  const std::string month_text = strings::Lower(tokens[i + 1]).substr(0, 3);
  const std::string& year_text = tokens[i + 2];
  const std::string& time_text = tokens[i + 3];
  if (!is_number(day_text) || day_text.size() > 2 || !is_number(year_text)) return std::nullopt;
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  unsigned month = 0;
  for (unsigned m = 0; m < 12; ++m) {
    if (month_text == kMonths[m]) month = m + 1;
  }
  if (month == 0) return std::nullopt;
  int year = std::stoi(year_text);
  if (year_text.size() == 2) year += year < 50 ? 2000 : 1900;
  if (year_text.size() == 3) year += 1900;
  if (year < 1 || year > 9999) return std::nullopt;
  int hms[3] = {0, 0, 0};
  {
    std::size_t n = 0, at = 0;
    while (at <= time_text.size() && n < 3) {
      std::size_t colon = time_text.find(':', at);
      std::string_view part = std::string_view(time_text).substr(
          at, colon == std::string::npos ? std::string::npos : colon - at);
      if (!is_number(part) || part.size() > 2) return std::nullopt;
      hms[n++] = std::stoi(std::string(part));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    if (n < 2 || hms[0] > 23 || hms[1] > 59 || hms[2] > 60) return std::nullopt;
  }
  int offset_minutes = 0;
  if (tokens.size() > i + 4) {
    std::string zone = strings::Upper(tokens[i + 4]);
    if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5 && is_number(zone.substr(1))) {
      int hhmm = std::stoi(zone.substr(1));
      offset_minutes = (hhmm / 100) * 60 + hhmm % 100;
      if (zone[0] == '-') offset_minutes = -offset_minutes;
    } else {
      static const std::map<std::string, int> kZones = {
          {"UT", 0},     {"UTC", 0},    {"GMT", 0},    {"Z", 0},      {"EST", -300}, {"EDT", -240},
          {"CST", -360}, {"CDT", -300}, {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420}};
      if (auto it = kZones.find(zone); it != kZones.end()) offset_minutes = it->second;
      // Any other zone (military letters among them) counts as UTC, as RFC 5322 asks.
    }
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                           std::chrono::day(static_cast<unsigned>(std::stoi(day_text)))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(hms[0]) + minutes(hms[1]) + seconds(std::min(hms[2], 59)) -
         minutes(offset_minutes);
}

std::optional<std::chrono::sys_seconds> ParseDate(const std::string& value) {
  if (auto written = ParseWrittenDate(value)) return written;
  // Looser forms the MIME library still reads.
  GDateTime* dt = g_mime_utils_header_decode_date(value.c_str());
  if (dt == nullptr) return std::nullopt;
  auto secs = std::chrono::sys_seconds(std::chrono::seconds(g_date_time_to_unix(dt)));
  g_date_time_unref(dt);
  return secs;
}

// The header collection shared by both entry points. Applies the owner rule to `env` first.
Status collectFullMsgHeaders(Envelope& env, const ParseOptions& options, EmailHeaders* h,
                             HeaderMap* map) {
  // Only archiving says that it kept a message whole.
  env.DeleteHeader(kKeptWholeHeader);
  if (!options.Owner.empty() && options.SetOwnerHeader) {
    env.SetHeader(kOwnerHeader, options.Owner);
  } else if (options.DeleteOwnerHeader) {
    env.DeleteHeader(kOwnerHeader);
  }

  // One pass over the header list, grouped by canonical name. The names are then taken in
  // sorted order, so that X-MS-Exchange-Parent-Message-ID overrides Message-ID.
  struct Group {
    std::vector<std::string> values, raws;
  };
  std::map<std::string, Group> groups;
  bool dated = false;
  for (auto& field : env.HeaderFields()) {
    Group& group = groups[CanonicalHeaderName(field.name)];
    group.values.push_back(std::move(field.value));
    group.raws.push_back(std::move(field.raw));
  }

  for (auto& [name, group] : groups) {
    const std::vector<std::string>& values = group.values;
    const std::vector<std::string>& raws = group.raws;
    const std::string key = strings::Lower(name);
    auto& entry = (*map)[name];
    entry = values;
    const std::string& first = values.front();

    if (key == "to" || key == "cc" || key == "bcc") {
      entry = {first};
      auto addresses = AddressesOf(raws.front());
      if (key == "to") {
        h->To = first;
        h->ToEmails = std::move(addresses);
      } else if (key == "cc") {
        h->Cc = first;
        h->CcEmails = std::move(addresses);
      } else {
        h->Bcc = first;
        h->BccEmails = std::move(addresses);
      }
    } else if (key == "date") {
      if (auto date = ParseDate(first)) {
        h->Date = *date;
        dated = true;
      }
    } else if (key == "from") {
      entry = {first};
      const std::string& raw = raws.front();
      auto list = eu::ParseAddressList(raw);
      if (!list.empty() && eu::IsEmail(list.front().address)) {
        h->From = first;
        h->FromEmail = eu::StripExtension(list.front().address);
      } else if (auto loose = LooseAddresses(raw); !loose.empty()) {
        // Written loosely (an angle bracket never closed, no brackets at all), yet an address.
        h->From = first;
        h->FromEmail = eu::StripExtension(loose.front());
      }
      if (!h->FromEmail.empty()) h->FromDomain = eu::ExtractDomainFromEmail(h->FromEmail);
    } else if (key == "list-id") {
      h->ListID = first;
      h->IsBulk = !first.empty();
    } else if (key == "subject") {
      h->Subject = first;
    } else if (key == "message-id") {
      h->MessageID = first;
    } else if (key == "precedence") {
      h->Precedence = first;
    } else if (key == "references") {
      h->References = first;
      h->ReferenceMessageIDs.insert(h->ReferenceMessageIDs.end(), values.begin(), values.end());
      h->HasThread = h->HasThread || !h->ReferenceMessageIDs.empty();
    } else if (key == "in-reply-to") {
      h->InReplyTo = values;
      h->HasThread = true;
    } else if (key == "x-envelope-to") {
      for (const auto& raw : raws) {
        std::string_view rest(raw);
        while (true) {
          auto comma = rest.find(',');
          std::string_view piece =
              strings::Trim(rest.substr(0, comma), strings::kBlanksAndLineBreaks);
          if (piece.starts_with('<')) piece.remove_prefix(1);
          if (piece.ends_with('>')) piece.remove_suffix(1);
          if (eu::IsEmail(piece)) {
            h->EnvelopeTos.push_back(eu::StripExtension(piece));
          } else {
            h->Notes.push_back(fmt::format("invalid email address in header {}: {} (invalid: {})",
                                           name, raw, piece));
            logger::Debug("{}", logger::Esc{h->Notes.back()});
          }
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
    } else if (key == "x-ms-exchange-parent-message-id") {
      h->MessageID = first;
    }
  }

  // Without a usable Date the message is dated by its arrival.
  if (!dated) h->Date = options.ArrivalTime.value_or(Now());
  if (h->InReplyTo.empty()) h->InReplyTo = h->ReferenceMessageIDs;

  std::vector<std::string> recipients = h->ToEmails;
  recipients.insert(recipients.end(), h->CcEmails.begin(), h->CcEmails.end());
  recipients.insert(recipients.end(), h->BccEmails.begin(), h->BccEmails.end());
  h->Recipients = eu::DeduplicateAndSort(std::move(recipients));
  h->RecipientDomains = eu::ExtractDomains(h->Recipients);

  if (!options.Owner.empty()) {
    h->Participants = {options.Owner};
    h->EnvelopeTos = {options.Owner};
  } else {
    h->Participants = h->EnvelopeTos.empty() ? h->Recipients : h->EnvelopeTos;
    h->Participants.push_back(h->FromEmail);
  }
  h->Participants = eu::DeduplicateAndSort(std::move(h->Participants));
  h->EnvelopeTos = eu::DeduplicateAndSort(std::move(h->EnvelopeTos));
  h->ParticipantDomains = eu::ExtractDomains(h->Participants);
  h->EnvelopeDomains = eu::ExtractDomains(h->EnvelopeTos);

  h->HUID = genHUID(*h);
  if (h->MessageID.empty()) {
    std::string synthesised = "<";
    synthesised += h->HUID.String();
    synthesised += '>';
    h->MessageID = std::move(synthesised);
    h->HUID = genHUID(*h);
  }
  return Ok();
}

EmailAttachment MakeAttachment(GMimePart* part, std::string content) {
  EmailAttachment a;
  a.AUID = ::korvid::AUID(eu::XXHashString(content));
  a.SourcePart = part;
  a.FileName = PartFileName(part);
  a.ContentType = PartMediaType(GMIME_OBJECT(part));
  a.Size = static_cast<std::int64_t>(content.size());
  a.RawBytes = std::move(content);
  return a;
}

// Embedded message parts of `env` whose media type is message/rfc822, with their messages.
std::vector<GMimeMessage*> EmbeddedMessages(const Envelope& env) {
  std::vector<GMimeMessage*> out;
  for (GMimeObject* obj : env.other_parts()) {
    if (PartMediaType(obj) != "message/rfc822") continue;
    out.push_back(g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj)));
  }
  return out;
}

std::string ValidUtf8(std::string s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  char* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out = valid != nullptr ? valid : "";
  g_free(valid);
  return out;
}

// Replaces invalid UTF-8 in every text of `doc`, so that it always serialises as JSON (keys
// are made valid where they are set).
void MakeTextsValid(Doc& doc) {
  if (doc.is_string()) {
    auto& s = doc.get_ref<std::string&>();
    s = ValidUtf8(std::move(s));
  } else if (doc.is_structured()) {
    for (auto& child : doc) MakeTextsValid(child);
  }
}

// The transfer encoding of `part` as its header names it ("" for none).
std::string EncodingName(GMimePart* part) {
  const char* name = g_mime_content_encoding_to_string(g_mime_part_get_content_encoding(part));
  return name != nullptr ? name : "";
}

// The recipe of a part's encoding in its usual form, keeping the line ending of its body.
BodyRecipe UsualRecipe(std::string_view body, std::string_view encoding, bool crlf_hint) {
  const GMimeContentEncoding e = g_mime_content_encoding_from_string(std::string(encoding).c_str());
  BodyRecipe r;
  const std::size_t nl = body.find('\n');
  r.crlf = nl == std::string_view::npos ? crlf_hint : nl > 0 && body[nl - 1] == '\r';
  r.final_break = body.ends_with('\n');
  if (e == GMIME_CONTENT_ENCODING_BASE64) {
    r.kind = BodyRecipe::Kind::kBase64;
    r.line_length = 76;
  } else if (e == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE || e == GMIME_CONTENT_ENCODING_UUENCODE) {
    r.kind = BodyRecipe::Kind::kEncoder;
  }
  return r;
}

// The rebuild of a message stored before placeholders carried recipes: the library wrote it,
// and writes it again with the attachments put back.
Result<std::string> FillWrittenByLibrary(Envelope& envelope,
                                         const std::vector<ArchivedPlaceholder>& placeholders,
                                         const AttachmentContentFunc& content_of) {
  for (const auto& [part, auid, recipe] : placeholders) {
    auto content = content_of(auid);
    if (!content) return Fail(content.error());
    envelope.SetPartContent(part, *content);
    // The MIME writer turns line breaks of text carried as 7bit, 8bit or quoted-printable into
    // its own newline form; base64 carries every byte exactly, so content holding a CR goes out
    // as base64 and the attachment comes back byte for byte.
    GMimeContentEncoding encoding = g_mime_part_get_content_encoding(part);
    if (encoding != GMIME_CONTENT_ENCODING_BASE64 && content->find('\r') != std::string::npos) {
      g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    }
  }
  return envelope.Write();
}

// A message whose structure is past the limits: its header fields only, the body kept as read.
Result<EmailMetadata> ParseKeptWhole(MessageBytes raw, const ParseOptions& options,
                                     const MimeShape& shape) {
  auto env = ReadHeadersKeepingBody(std::move(raw));
  if (!env) return Fail(env.error().Wrap("failed in reading full message"));
  if (shape.too_many_parts) {
    env->AddErrors({ParseError{"too many MIME parts, kept whole",
                               fmt::format("more than {}", options.MaxMimeParts), false}});
  } else {
    env->AddErrors({ParseError{"MIME parts nested too deeply, kept whole",
                               fmt::format("more than {} levels", options.MaxMimeDepth), false}});
  }
  EmailMetadata meta;
  auto st = collectFullMsgHeaders(*env, options, &meta, &meta.Headers);
  if (!st) return Fail(fmt::format("failed in reading headers. error={}", st.error()));
  env->SetHeader(kKeptWholeHeader, env->errors().front().String());
  meta.Envelope = std::move(*env);
  return meta;
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? strings::UpperChar(c) : strings::LowerChar(c);
    upper = c == '-';
  }
  return out;
}

bool isExchangeJournalReport(const std::vector<std::string>& header_names) {
  return std::any_of(header_names.begin(), header_names.end(), [](const std::string& n) {
    return g_ascii_strcasecmp(n.c_str(), "X-MS-Journal-Report") == 0;
  });
}

::korvid::HUID genHUID(const EmailHeaders& h) {
  std::vector<std::string> envelope = h.EnvelopeTos;
  std::sort(envelope.begin(), envelope.end());
  std::string text;
  text += "Message-ID:" + h.MessageID + ";";
  text += "Subject:" + h.Subject + ";";
  text += "From:" + h.From + ";";
  text += "To:" + h.To + ";";
  text += "Cc:" + h.Cc + ";";
  text += "X-Envelope-To:" + strings::Join(envelope, ",") + ";";
  text += "References:" + h.References + ";";
  text += "In-Reply-To:[" + strings::Join(h.InReplyTo, " ") + "];";
  text += "Precedence:" + h.Precedence + ";";
  text += "List-ID:" + h.ListID + ";";
  return ::korvid::HUID(eu::XXHashString(text));
}

Status ParseJustHeaders(std::string_view raw, const ParseOptions& options, EmailHeaders* out) {
  *out = EmailHeaders{};
  auto env = ReadHeadersOnly(raw);
  if (!env) return Fail(env.error().Wrap("failed in reading full message"));
  if (options.MaxHeaderFields != 0 && env->HeaderCount() > options.MaxHeaderFields) {
    return Fail(std::string(kTooManyHeaderFields));
  }
  EmailHeaders h;
  HeaderMap map;
  auto st = collectFullMsgHeaders(*env, options, &h, &map);
  if (!st) return Fail(fmt::format("failed in reading headers. error={}", st.error()));
  *out = std::move(h);
  return Ok();
}

Result<EmailHeaders> ParseJustHeaders(std::string_view raw, const ParseOptions& options) {
  EmailHeaders h;
  auto st = ParseJustHeaders(raw, options, &h);
  if (!st) return Fail(st.error());
  return h;
}

Result<EmailMetadata> ParseFullMsg(std::string_view raw, const ParseOptions& options) {
  return ParseFullMsg(MessageBytes(raw), options);
}

Result<EmailMetadata> ParseFullMsg(MessageBytes raw, const ParseOptions& options) {
  const MimeShape shape = ScanMimeShape(
      raw.view(), {.max_parts = options.MaxMimeParts, .max_depth = options.MaxMimeDepth});
  if (!shape.WithinLimits()) return ParseKeptWhole(std::move(raw), options, shape);
  auto read = ReadEnvelope(std::move(raw));
  if (!read) return Fail(read.error().Wrap("failed in reading full message"));
  Envelope env = std::move(*read);

  // An Exchange journal report is archived as the message it carries; one whose message cannot
  // be read is archived as the report it is.
  // Its bytes are read afresh, so that what is archived is exactly what a rebuild reads.
  if (isExchangeJournalReport(env.HeaderNames())) {
    GMimeObject* carried = nullptr;
    for (GMimeObject* obj : env.other_parts()) {
      if (PartMediaType(obj) == "message/rfc822") {
        carried = obj;
        break;
      }
    }
    if (carried != nullptr) {
      auto bytes = EmbeddedMessageBytes(env, carried);
      auto inner =
          bytes ? ReadEnvelope(*bytes)
                : EnvelopeFromMessage(g_mime_message_part_get_message(GMIME_MESSAGE_PART(carried)));
      if (inner) {
        inner->AddErrors(env.errors());
        env = std::move(*inner);
      } else {
        env.AddFinding({"journaled message not readable, report kept", inner.error().message()});
      }
    }
  }

  EmailMetadata meta;
  auto st = collectFullMsgHeaders(env, options, &meta, &meta.Headers);
  if (!st) return Fail(fmt::format("failed in reading headers. error={}", st.error()));

  for (GMimeMessage* message : EmbeddedMessages(env)) {
    // An empty message/rfc822 part has nothing to read; it stays in the message as it is.
    if (message == nullptr) continue;
    auto inner = EnvelopeFromMessage(message);
    if (!inner) {
      // Its text stays in the message as it is; only its parts are not taken out.
      env.AddFinding({"embedded message not readable", inner.error().message()});
      continue;
    }
    env.AppendFrom(*inner, true);
  }

  meta.NumAttachments = static_cast<int>(env.attachments().size() + env.inlines().size());
  for (GMimePart* part : env.attachments()) {
    std::string content = PartContent(part);
    if (content.empty()) {
      --meta.NumAttachments;
      continue;
    }
    meta.Attachments.push_back(MakeAttachment(part, std::move(content)));
  }
  for (GMimePart* part : env.inlines()) {
    std::string content = PartIsBase64(part) ? PartContent(part) : std::string();
    if (content.empty()) {
      --meta.NumAttachments;
      continue;
    }
    meta.Attachments.push_back(MakeAttachment(part, std::move(content)));
  }
  meta.Envelope = std::move(env);
  return meta;
}

Result<WalkTotals> EmailMetadata::WalkAttachment(std::string_view dir, std::int64_t date,
                                                 const WalkAttachmentFunc& fn) {
  WalkTotals totals;
  for (EmailAttachment& entry : Attachments) {
    // The content moves to the step's copy and goes with it: once stored, it is not needed,
    // and a large one would otherwise be held twice.
    std::string content = std::move(entry.RawBytes);
    entry.RawBytes.clear();
    // How the body comes back from the content, decided while the content is at hand.
    const std::optional<std::string_view> body = Envelope.PartBody(entry.SourcePart);
    std::optional<BodyRecipe> recipe;
    if (body) {
      const std::string encoding = EncodingName(entry.SourcePart);
      const bool crlf = Envelope.PartLineEnding(entry.SourcePart) == "\r\n";
      recipe = RecipeFor(*body, content, encoding, crlf);
      // Left as received, such a body would be taken for a placeholder by rebuild.
      if (!recipe && (body->starts_with(kPlaceholderPrefix) ||
                      std::string_view(content).starts_with(kPlaceholderPrefix))) {
        recipe = UsualRecipe(*body, encoding, crlf);
      }
    }
    EmailAttachment copy = entry;
    copy.RawBytes = std::move(content);
    auto step = fn(HUID, dir, date, copy);
    if (!step) return Fail(step.error());
    totals.StoredSize += step->StoredSize;
    totals.Duplicates += step->Duplicates;
    totals.Compression += step->Compression;
    totals.Encryption += step->Encryption;
    totals.Save += step->Save;
    totals.TotalSize += entry.Size;
    // The step may have stored the content under another AUID than its hash (another content
    // holds that one): the placeholder and the document must name where it was stored.
    entry.AUID = copy.AUID;
    if (recipe) {
      std::string line = PlaceholderFor(entry.AUID, *recipe);
      line += Envelope.PartLineEnding(entry.SourcePart);
      entry.Placeholder = Envelope.SpliceBody(entry.SourcePart, body->size(), std::move(line));
    }
  }
  return totals;
}

std::string PlaceholderFor(::korvid::AUID auid) {
  return std::string(kPlaceholderPrefix) + auid.String();
}

std::string PlaceholderFor(::korvid::AUID auid, const BodyRecipe& recipe) {
  return PlaceholderFor(auid) + " " + recipe.String();
}

Result<PlaceholderCheck> ExtractAUIDFromPlaceholder(std::string_view body) {
  if (!body.starts_with(kPlaceholderPrefix)) return PlaceholderCheck{};
  std::string_view rest =
      strings::Trim(body, strings::kBlanksAndLineBreaks).substr(kPlaceholderPrefix.size());
  const std::size_t space = rest.find(' ');
  auto [auid, ok] = StringToAUID(rest.substr(0, space));
  if (!ok) return Fail("INVALID_AUID_IN_ATTACHMENT_PLACEHOLDER");
  if (space == std::string_view::npos) return PlaceholderCheck{true, auid, std::nullopt};
  auto recipe = BodyRecipe::Parse(rest.substr(space + 1));
  if (!recipe) return Fail("INVALID_AUID_IN_ATTACHMENT_PLACEHOLDER");
  return PlaceholderCheck{true, auid, recipe};
}

Result<PlaceholderCheck> PartPlaceholder(GMimePart* part) {
  if (auto body = PartEncodedBody(part); body && body->starts_with(kPlaceholderPrefix)) {
    return ExtractAUIDFromPlaceholder(*body);
  }
  return ExtractAUIDFromPlaceholder(PartContent(part));
}

std::string BodyRecipe::String() const {
  std::string out;
  switch (kind) {
    case Kind::kRaw:
      return "raw";
    case Kind::kBase64:
      out = "b64=" + std::to_string(line_length);
      break;
    case Kind::kEncoder:
      out = "enc";
      break;
  }
  out += crlf ? " crlf" : " lf";
  if (!final_break) out += " noeol";
  return out;
}

std::optional<BodyRecipe> BodyRecipe::Parse(std::string_view text) {
  if (text == "raw") return BodyRecipe{};
  std::vector<std::string_view> words;
  for (std::size_t at = 0;;) {
    std::size_t space = text.find(' ', at);
    words.push_back(text.substr(at, space == std::string_view::npos ? space : space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  if (words.size() < 2 || words.size() > 3) return std::nullopt;
  BodyRecipe r;
  if (words[0] == "enc") {
    r.kind = Kind::kEncoder;
  } else if (words[0].starts_with("b64=")) {
    std::string_view digits = words[0].substr(4);
    if (digits.empty() || digits.size() > 7 || digits.front() == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    r.kind = Kind::kBase64;
    r.line_length = static_cast<std::size_t>(std::stoul(std::string(digits)));
  } else {
    return std::nullopt;
  }
  if (words[1] == "crlf") {
    r.crlf = true;
  } else if (words[1] != "lf") {
    return std::nullopt;
  }
  if (words.size() == 3) {
    if (words[2] != "noeol") return std::nullopt;
    r.final_break = false;
  }
  return r;
}

std::string EncodeBody(std::string_view content, const BodyRecipe& recipe,
                       std::string_view encoding) {
  const std::string_view eol = recipe.crlf ? "\r\n" : "\n";
  if (recipe.kind == BodyRecipe::Kind::kRaw) return std::string(content);
  std::string out;
  if (recipe.kind == BodyRecipe::Kind::kBase64) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t chars = (content.size() + 2) / 3 * 4;
    const std::size_t n = std::max<std::size_t>(recipe.line_length, 1);
    out.reserve(chars + (chars / n + 1) * eol.size());
    std::size_t column = 0;
    auto put = [&](char c) {
      if (column == n) {
        out += eol;
        column = 0;
      }
      out += c;
      ++column;
    };
    for (std::size_t i = 0; i < content.size(); i += 3) {
      std::uint32_t v = static_cast<unsigned char>(content[i]) << 16;
      if (i + 1 < content.size()) v |= static_cast<unsigned char>(content[i + 1]) << 8;
      if (i + 2 < content.size()) v |= static_cast<unsigned char>(content[i + 2]);
      put(kAlphabet[(v >> 18) & 63]);
      put(kAlphabet[(v >> 12) & 63]);
      put(i + 1 < content.size() ? kAlphabet[(v >> 6) & 63] : '=');
      put(i + 2 < content.size() ? kAlphabet[v & 63] : '=');
    }
    if (recipe.final_break && !out.empty()) out += eol;
    return out;
  }
  // The library's encoder writes LF line breaks; text lines ending with CR LF are given to it
  // as LF lines, so that a CR LF body comes back as CR LF lines rather than as encoded CRs.
  std::string input;
  if (recipe.crlf) {
    input.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
      if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
      input += content[i];
    }
    content = input;
  }
  GMimeEncoding state;
  g_mime_encoding_init_encode(&state,
                              g_mime_content_encoding_from_string(std::string(encoding).c_str()));
  std::string lf(g_mime_encoding_outlen(&state, content.size()) + 16, '\0');
  std::size_t written =
      g_mime_encoding_flush(&state, const_cast<char*>(content.data()), content.size(), lf.data());
  lf.resize(written);
  out.reserve(lf.size() + lf.size() / 32);
  for (char c : lf) {
    if (c == '\n') {
      out += eol;
    } else {
      out += c;
    }
  }
  const bool ends = std::string_view(out).ends_with(eol);
  if (ends && !recipe.final_break) out.resize(out.size() - eol.size());
  if (!ends && recipe.final_break) out += eol;
  return out;
}

namespace {

bool IsDecodedEncoding(GMimeContentEncoding e) {
  return e == GMIME_CONTENT_ENCODING_BASE64 || e == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
         e == GMIME_CONTENT_ENCODING_UUENCODE;
}

// The line ending of `body`'s first line, or `crlf` when it has none; whether it ends with one.
void LineForm(std::string_view body, bool crlf_hint, bool* crlf, bool* final_break) {
  const std::size_t nl = body.find('\n');
  *crlf = nl == std::string_view::npos ? crlf_hint : nl > 0 && body[nl - 1] == '\r';
  *final_break = body.ends_with('\n');
}

}  // namespace

std::optional<BodyRecipe> RecipeFor(std::string_view body, std::string_view content,
                                    std::string_view encoding, bool crlf_hint) {
  const GMimeContentEncoding e = g_mime_content_encoding_from_string(std::string(encoding).c_str());
  BodyRecipe r;
  if (!IsDecodedEncoding(e)) {
    if (body != content) return std::nullopt;
    return r;
  }
  LineForm(body, crlf_hint, &r.crlf, &r.final_break);
  if (e == GMIME_CONTENT_ENCODING_BASE64) {
    r.kind = BodyRecipe::Kind::kBase64;
    std::size_t first = body.find('\n');
    if (first == std::string_view::npos) first = body.size();
    if (first > 0 && body[first - 1] == '\r') --first;
    if (first == 0) return std::nullopt;
    r.line_length = first;
  } else {
    r.kind = BodyRecipe::Kind::kEncoder;
  }
  // Compared in one pass, without keeping a second copy of a large body longer than needed.
  if (EncodeBody(content, r, encoding) != body) return std::nullopt;
  return r;
}

std::optional<BodyRecipe> RecipeFor(std::string_view body, std::string_view content,
                                    std::string_view encoding) {
  return RecipeFor(body, content, encoding, false);
}

std::vector<GMimePart*> StorableParts(const Envelope& envelope) {
  std::vector<GMimePart*> attachments = envelope.attachments();
  std::vector<GMimePart*> inlines = envelope.inlines();
  for (GMimeMessage* message : EmbeddedMessages(envelope)) {
    if (message == nullptr) continue;
    auto inner = EnvelopeFromMessage(message);
    if (!inner) continue;
    attachments.insert(attachments.end(), inner->attachments().begin(), inner->attachments().end());
    inlines.insert(inlines.end(), inner->inlines().begin(), inner->inlines().end());
  }
  attachments.insert(attachments.end(), inlines.begin(), inlines.end());
  return attachments;
}

bool IsKeptWhole(std::string_view message) {
  auto head = ReadHeadersOnly(message);
  return head && !head->HeaderValues(kKeptWholeHeader).empty();
}

Result<std::vector<ArchivedPlaceholder>> ArchivedPlaceholders(const Envelope& envelope) {
  if (!envelope.HeaderValues(kKeptWholeHeader).empty()) return std::vector<ArchivedPlaceholder>{};
  const std::vector<GMimePart*> parts = StorableParts(envelope);
  // StorableParts lists the attachment parts first; the inline parts follow.
  std::set<GMimePart*> attachments(envelope.attachments().begin(), envelope.attachments().end());
  for (GMimeMessage* message : EmbeddedMessages(envelope)) {
    if (message == nullptr) continue;
    auto inner = EnvelopeFromMessage(message);
    if (inner) attachments.insert(inner->attachments().begin(), inner->attachments().end());
  }
  std::vector<ArchivedPlaceholder> out;
  for (GMimePart* part : parts) {
    if (!attachments.contains(part) && !PartIsBase64(part)) continue;
    auto check = PartPlaceholder(part);
    if (!check) return Fail(check.error());
    if (check->IsPlaceholder) out.push_back({part, check->AUID, check->Recipe});
  }
  return out;
}

Result<std::string> FillArchivedPlaceholders(std::string_view message,
                                             const AttachmentContentFunc& content_of) {
  // Its structure is not read at all: it may be one the limits kept from being read.
  if (IsKeptWhole(message)) return std::string(message);
  auto envelope = ReadEnvelope(message);
  if (!envelope) return Fail(envelope.error());
  auto placeholders = ArchivedPlaceholders(*envelope);
  if (!placeholders) return Fail(placeholders.error());
  const bool recipes =
      std::all_of(placeholders->begin(), placeholders->end(),
                  [](const ArchivedPlaceholder& p) { return p.Recipe.has_value(); });
  if (!recipes) return FillWrittenByLibrary(*envelope, *placeholders, content_of);
  const std::string_view source = envelope->Source();
  for (const auto& [part, auid, recipe] : *placeholders) {
    auto content = content_of(auid);
    if (!content) return Fail(content.error());
    auto body = envelope->PartBody(part);
    if (!body) return Fail("attachment placeholder {} is not in the message's bytes", auid);
    // Archiving wrote the placeholder line and its line ending where the body was; a placeholder
    // read from decoded content stands for the whole body.
    std::size_t length = body->size();
    if (body->starts_with(kPlaceholderPrefix)) {
      const std::size_t begin = static_cast<std::size_t>(body->data() - source.data());
      std::size_t end = begin + std::min(body->find_first_of("\r\n"), body->size());
      if (source.substr(end).starts_with("\r\n")) {
        end += 2;
      } else if (source.substr(end).starts_with("\n")) {
        end += 1;
      }
      length = end - begin;
    }
    if (!envelope->SpliceBody(part, length, EncodeBody(*content, *recipe, EncodingName(part)))) {
      return Fail("attachment placeholder {} is not in the message's bytes", auid);
    }
  }
  return envelope->Write();
}

Doc EmailMetadata::AttachmentToMap(const EmailAttachment& a) const {
  std::string_view media(a.ContentType);
  media = media.substr(0, media.find(';'));
  auto slash = media.find('/');
  std::string main(media.substr(0, slash));
  std::string sub;
  if (slash != std::string_view::npos) {
    std::string_view rest = media.substr(slash + 1);
    sub = std::string(rest.substr(0, rest.find('/')));
  }
  return Doc{{"AUID", a.AUID.String()},
             {"Name", a.FileName},
             {"MainContentType", main},
             {"SubContentType", sub},
             {"Size", a.Size}};
}

Doc EmailMetadata::FullMsgToFTSDoc() const { return FullMsgToFTSDoc(Now()); }

Doc EmailMetadata::FullMsgToFTSDoc(std::chrono::sys_seconds now) const {
  Doc doc = Doc::object();
  doc["ID"] = HUID.String();

  Doc headers = Doc::object();
  for (const auto& [name, values] : Headers) {
    std::string key = ValidUtf8(name);
    if (name == "From" || name == "To" || name == "Cc" || name == "Bcc") {
      headers[key] = values.empty() ? std::string() : values.front();
    } else {
      headers[key] = values;
    }
  }
  doc["Headers"] = std::move(headers);

  std::string body = Envelope.text();
  if (!Envelope.html().empty()) {
    auto converted = HTMLToText(Envelope.html());
    if (converted && !strings::Trim(*converted, strings::kBlanksAndLineBreaks).empty())
      body = std::move(*converted);
  }
  doc["Body"] = std::move(body);

  Doc m = Doc::object();
  m["CreatedAt"] = now.time_since_epoch().count();
  m["DateEpoch"] = Date.time_since_epoch().count();
  m["HUID"] = HUID.String();
  m["FromEmail"] = FromEmail;
  m["FromDomain"] = FromDomain;
  bool use_envelope = !EnvelopeTos.empty();
  m["Recipients"] = use_envelope ? EnvelopeTos : Recipients;
  m["RecipientDomains"] = use_envelope ? EnvelopeDomains : RecipientDomains;
  m["HasThread"] = HasThread;
  m["HasAttachment"] = NumAttachments > 0;
  m["Size"] = Size;
  m["IsOutbound"] = IsOutbound;
  m["IsInbound"] = IsInbound;
  m["IsBulk"] = IsBulk;
  if (!MessageID.empty()) m["MessageIDHash"] = std::to_string(eu::XXHashString(MessageID));
  if (!InReplyTo.empty()) {
    m["InReplyToMessageIDHash"] = std::to_string(eu::XXHashString(strings::Join(InReplyTo, " ")));
  }
  // A References line lists the whole ancestry ("<a@x> <b@x> <c@x>"); each identifier gets
  // its own hash so that a reply meets every archived ancestor, not only messages that carry
  // the very same line.
  std::vector<std::string> ref_hashes;
  for (const auto& ref : ReferenceMessageIDs) {
    for (const auto& id : SplitMessageIDs(ref)) {
      std::string hash = std::to_string(eu::XXHashString(id));
      if (std::find(ref_hashes.begin(), ref_hashes.end(), hash) == ref_hashes.end()) {
        ref_hashes.push_back(std::move(hash));
      }
    }
  }
  if (!ref_hashes.empty()) m["ReferenceMessageIDHashes"] = ref_hashes;
  if (NumAttachments > 0) {
    std::vector<std::string> names;
    for (const auto& a : Attachments) names.push_back(a.FileName);
    m["AttachmentNames"] = names;
  }
  doc["Metadata"] = std::move(m);

  if (NumAttachments > 0) {
    Doc list = Doc::array();
    for (const auto& a : Attachments) list.push_back(AttachmentToMap(a));
    doc["Attachments"] = std::move(list);
  }
  // What reading the message found, so that a search can tell which messages were damaged.
  if (!Envelope.errors().empty()) {
    Doc warnings = Doc::array();
    for (const auto& e : Envelope.errors()) warnings.push_back(e.String());
    doc["parse_warnings"] = std::move(warnings);
  }
  MakeTextsValid(doc);
  return doc;
}

}  // namespace korvid::parser
