/*
 * Speaks the client side of IMAP over one connection: it dials, sets up TLS if configured, logs
 * in, and then lists, selects, searches, appends and fetches. Commands go out through Impl::Send.
 * After the greeting, responses come in through ReadAndHandle, which files untagged data into a
 * sink or an open fetch and a tagged reply into its command. Run sends and waits in one step,
 * while a UID fetch is split into begin and finish, so several can be in flight. A network failure
 * or unreadable response aborts the open commands and leaves only closing. A fetch needs a login
 * and then a selected mailbox.
 */
#include "internal/imapc/imapc.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "corekit/netconn/netconn.h"
#include "corekit/strings.h"
#include "internal/imapc/mutf7.h"

namespace korvid::imapc {
namespace {

using logger::Esc;
using logger::Level;

// The text of one response, literals apart. A SEARCH of a large mailbox is the longest a server
// sends in practice (a few bytes per message).
constexpr std::size_t kMaxResponseText = 16 << 20;
// The most literal bytes taken in one response (a message body).
constexpr std::size_t kMaxLiteral = std::size_t{1} << 30;
// Used when the configured timeout is zero or negative.
constexpr std::chrono::seconds kDefaultTimeout{30};

// Numbers the connections of the process, so that their lines can be told apart in a shared
// protocol log. Atomic because connections may be created on several threads.
std::atomic<std::uint64_t> next_conn_id{1};

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
// would end before it.
bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A value can go on the wire as a quoted string: printable ASCII without '"' and '\'.
bool Quotable(std::string_view s) {
  // Bytes above 0x7e fail whether char is signed or not: they are then either negative, and so
  // below 0x20, or too large.
  return std::ranges::all_of(
      s, [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

// Only '"' and '\' are escaped, so a"b becomes "a\"b". Control characters pass through unchanged;
// AddString therefore asks Quotable() first.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Succeeds only if the whole text is a number that fits T: "12x", an empty text and an overflowing
// value all give nullopt. Leading spaces and '+' are refused too, and '-' passes only for a signed
// T.
template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "dd-Mon-yyyy hh:mm:ss +0000", the date-time of APPEND, in UTC.
std::string FormatInternalDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps the time of day non-negative before 1970 as well:
  // one second before the epoch becomes the day before it at 23:59:59.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  return fmt::format("{:02}-{}-{:04} {:02}:{:02}:{:02} +0000", unsigned(ymd.day()),
                     kMonths[unsigned(ymd.month()) - 1], int(ymd.year()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// The date-time of an INTERNALDATE ("d-Mon-yyyy hh:mm:ss +zzzz", the day maybe space-padded).
std::optional<std::chrono::system_clock::time_point> ParseInternalDate(std::string_view s) {
  using namespace std::chrono;
  s = strings::TrimLeft(s, " ");
  const auto d1 = s.find('-');
  // After the day come at least 24 characters: '-', month, '-', year, space, time, space and zone.
  // With that ensured, the substr calls below stay within the text.
  if (d1 == std::string_view::npos || s.size() < d1 + 1 + 3 + 1 + 4 + 1 + 8 + 1 + 5) {
    return std::nullopt;
  }
  auto dd = ParseNumber<unsigned>(s.substr(0, d1));
  std::string_view mon = s.substr(d1 + 1, 3);
  std::string_view rest = s.substr(d1 + 4);
  // rest is the part after the month name, such as "-2024 10:20:30 +0200". Its length is exactly
  // 20, so the separators and numbers sit at fixed offsets: the year at 1, the hour at 6, the zone
  // sign at 15.
  if (!dd || rest.size() != 20 || rest[0] != '-' || rest[5] != ' ' || rest[8] != ':' ||
      rest[11] != ':' || rest[14] != ' ') {
    return std::nullopt;
  }
  auto yyyy = ParseNumber<int>(rest.substr(1, 4));
  auto hh = ParseNumber<int>(rest.substr(6, 2));
  auto mi = ParseNumber<int>(rest.substr(9, 2));
  auto ss = ParseNumber<int>(rest.substr(12, 2));
  auto zh = ParseNumber<int>(rest.substr(16, 2));
  auto zm = ParseNumber<int>(rest.substr(18, 2));
  const char sign = rest[15];
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (strings::EqualFold(kMonths[i], mon)) month = i + 1;
  }
  if (!yyyy || !hh || !mi || !ss || !zh || !zm || month == 0 || (sign != '+' && sign != '-')) {
    return std::nullopt;
  }
  const year_month_day ymd{year(*yyyy), std::chrono::month(month), day(*dd)};
  // ok() refuses days the month does not have, such as 31 Feb. Second 60 is let through for leap
  // seconds; the addition below carries it into the next minute.
  if (!ymd.ok() || *hh > 23 || *mi > 59 || *ss > 60) return std::nullopt;
  const auto offset = minutes(*zh * 60 + *zm);
  sys_seconds t = sys_days(ymd) + hours(*hh) + minutes(*mi) + seconds(*ss);
  // The text gives local time, which is UTC plus the offset, so the offset is taken away again:
  // 10:00:00 +0200 becomes 08:00:00 UTC.
  t -= sign == '+' ? offset : -offset;
  return time_point_cast<system_clock::duration>(t);
}

// "1:3,7,9:10" for the UIDs in ascending order.
std::string UidSet(std::vector<std::uint32_t> uids) {
  std::ranges::sort(uids);
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    // Grows the run from i while the next UID follows directly or repeats the last one. Sorted
    // input 1,2,3,3,7,9,10 gives the runs 1 to 3, 7 alone and 9 to 10, written as "1:3,7,9:10".
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] <= uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (uids[j] != uids[i]) out += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

// The size of the literal announced at the end of a response line ("... {123}"), if any.
std::optional<std::size_t> LiteralAtEnd(std::string_view line) {
  if (!line.ends_with('}')) return std::nullopt;
  const auto open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // The digits lie between the braces: for "x {123}" open is 2 and the size 7, which leaves 3
  // characters. A '+' before the closing brace marks a literal sent without waiting. Braces around
  // anything but a number give nullopt, and the line then counts as the end of its response.
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (digits.ends_with('+')) digits.remove_suffix(1);
  return ParseNumber<std::size_t>(digits);
}

// The protocol log, shared by every connection through O_APPEND: each line is one write, so
// lines of concurrent connections do not interleave.
class ProtocolLog {
 public:
  static Result<std::unique_ptr<ProtocolLog>> Open(const std::string& path, std::string prefix) {
    if (path.empty()) return Fail("the IMAP protocol log has no path");
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail("opening the IMAP protocol log {}: {}", path, std::strerror(errno));
    struct stat st {};
    // The mode passed to open() applies only to a file it creates. An existing log that group or
    // others can access, such as one with mode 0644, is narrowed here, and opening fails if that
    // is not possible.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
      // close() may overwrite errno, so the cause is saved first.
      const int e = errno;
      ::close(fd);
      return Fail("restricting the IMAP protocol log {} to its owner: {}", path, std::strerror(e));
    }
    return std::unique_ptr<ProtocolLog>(new ProtocolLog(fd, std::move(prefix)));
  }
  ~ProtocolLog() { ::close(fd_); }

  void Line(std::string_view direction, std::string_view text) {
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    const std::string line =
        fmt::format("{} {} {}: {}\n", stamp, prefix_, direction, logger::EscapeControl(text));
    // A failed write of the debugging log must not fail the connection.
    [[maybe_unused]] ssize_t n = ::write(fd_, line.data(), line.size());
  }

 private:
  // Private, so that an instance comes only from Open with a descriptor that is open. The instance
  // owns it, and the destructor closes it.
  ProtocolLog(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}
  int fd_;
  std::string prefix_;
};

// One response: its text with each literal's "{n}" marker followed by CR LF, and the contents of
// the literals in order.
struct Response {
  // For a body of 5 bytes the text reads "* 1 FETCH (BODY[] {5}", CR LF, ")", and the 5 bytes are
  // the first entry of literals. Keeping them apart means that bytes of a message are not parsed
  // as protocol.
  std::string text;
  std::vector<std::string> literals;
};

// One node of a parsed response. Text is filled for atoms and strings, items for lists, and
// neither for NIL, which keeps NIL distinct from an empty string.
struct Value {
  enum class Kind { kAtom, kString, kNil, kList };
  Kind kind = Kind::kAtom;
  std::string text{};  // atom or string
  std::vector<Value> items{};

  // Atoms count as strings because a server may send a simple value such as INBOX without quotes.
  // NIL and lists do not count.
  bool IsString() const { return kind == Kind::kString || kind == Kind::kAtom; }
};

// Reads the values of one response (RFC 3501 section 9, as far as a client needs it).
class Parser {
 public:
  // Keeps references to the response, which must outlive the parser and the views that Word, Rest
  // and Code return. Next moves literals out of it, so their contents can be read only once.
  explicit Parser(Response& r) : text_(r.text), literals_(r.literals) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  // Returns NUL at the end of the text, so callers can compare the result without a bounds check
  // of their own.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  void SkipSpaces() {
    while (Peek() == ' ') ++pos_;
  }
  // Up to the next space (or the end), which is consumed.
  std::string_view Word() {
    const std::size_t start = pos_;
    while (!AtEnd() && text_[pos_] != ' ') ++pos_;
    std::string_view w = std::string_view(text_).substr(start, pos_ - start);
    Eat(' ');
    return w;
  }
  std::string_view Rest() {
    std::string_view r = std::string_view(text_).substr(std::min(pos_, text_.size()));
    pos_ = text_.size();
    return r;
  }
  // "[CODE args]" at the current position, without the brackets; empty when there is none.
  std::string_view Code() {
    if (Peek() != '[') return {};
    // The code ends at the first ']': "[UIDNEXT 44] done" gives "UIDNEXT 44" and leaves the
    // position at "done". Without a closing bracket the position stays put and the bracket becomes
    // part of the text.
    const std::size_t close = text_.find(']', pos_);
    if (close == std::string::npos) return {};
    std::string_view code = std::string_view(text_).substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    SkipSpaces();
    return code;
  }

  // Reads one value at the current position and moves past it: a list, a quoted string, a literal
  // or an atom. Lists recurse for their items, so the depth limit keeps input from the server from
  // using up the stack.
  Result<Value> Next(int depth = 0) {
    if (depth > 32) return Fail("nesting too deep");
    SkipSpaces();
    if (AtEnd()) return Fail("value missing");
    const char c = text_[pos_];
    if (c == '(') {
      ++pos_;
      Value list{.kind = Value::Kind::kList};
      while (true) {
        SkipSpaces();
        if (Eat(')')) return list;
        // A list that is not closed ends here as well: at the end of the text Next fails with
        // "value missing", and the error passes up through the enclosing lists.
        auto item = Next(depth + 1);
        if (!item) return item;
        list.items.push_back(std::move(*item));
      }
    }
    if (c == '"') {
      ++pos_;
      Value v{.kind = Value::Kind::kString};
      while (true) {
        if (AtEnd() || text_[pos_] == '\r' || text_[pos_] == '\n') {
          return Fail("unterminated quoted string");
        }
        char ch = text_[pos_++];
        if (ch == '"') return v;
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // string.
        if (ch == '\\') {
          if (AtEnd()) return Fail("unterminated quoted string");
          ch = text_[pos_++];
        }
        v.text += ch;
      }
    }
    if (c == '{') {
      const std::size_t close = text_.find('}', pos_);
      // ReadResponse puts CR LF behind the marker of a literal it has read; braces without it, or
      // more markers than literals, are an error. Skipping close + 3 passes the brace and the CR
      // LF. Contents are matched to markers by order alone.
      if (close == std::string::npos || text_.compare(close + 1, 2, "\r\n") != 0 ||
          next_literal_ >= literals_.size()) {
        return Fail("malformed literal");
      }
      pos_ = close + 3;
      return Value{.kind = Value::Kind::kString, .text = std::move(literals_[next_literal_++])};
    }
    // An atom; a section in brackets ("BODY[HEADER.FIELDS (FROM)]") belongs to it, spaces and
    // all.
    const std::size_t start = pos_;
    int brackets = 0;
    while (!AtEnd()) {
      const char ch = text_[pos_];
      if (ch == '[') {
        ++brackets;
      } else if (ch == ']') {
        // A ']' without an opening bracket is not part of the atom.
        if (brackets == 0) break;
        --brackets;
      } else if (brackets == 0 && (ch == ' ' || ch == '(' || ch == ')' || ch == '\r' ||
                                   ch == '\n' || ch == '"' || ch == '{')) {
        break;
      }
      ++pos_;
    }
    // Nothing was consumed, as for a stray ')' at this place. Failing here keeps a caller from
    // looping without progress.
    if (pos_ == start) return Fail("unexpected character '{}'", logger::EscapeControl({&c, 1}));
    Value v{.kind = Value::Kind::kAtom, .text = text_.substr(start, pos_ - start)};
    // Only the bare word means NIL; a quoted "NIL" has already returned as a string above.
    if (strings::EqualFold(v.text, "NIL")) v = Value{.kind = Value::Kind::kNil};
    return v;
  }

 private:
  std::string& text_;
  std::vector<std::string>& literals_;
  std::size_t pos_ = 0;
  std::size_t next_literal_ = 0;
};

// A command sent and not yet collected.
struct Command {
  std::string tag{};
  std::string name{};  // for errors: "LOGIN", "UID FETCH"
  // Also set when the command is aborted, since Await waits for nothing else.
  bool done = false;
  bool aborted = false;  // the connection failed before the command completed
  std::string status{};  // "OK", "NO", "BAD"
  std::string code{};    // the response code in brackets, without them
  std::string text{};
  // UID FETCH
  bool fetch = false;
  bool headers_only = false;          // BODY.PEEK[HEADER] rather than BODY.PEEK[]
  std::vector<std::uint32_t> uids{};  // as asked, without repeats
  // The same UIDs as in uids, for the lookup HandleFetch makes with each message that arrives.
  std::unordered_set<std::uint32_t> wanted{};
  // Bodies by UID, in whatever order the server sends them; FinishUidFetch restores the order
  // asked for.
  std::map<std::uint32_t, Conn::Fetched> got{};

  // The reply in one line, such as "NO [ALERT] try later". Login depends on the status coming
  // first.
  std::string Outcome() const {
    return code.empty() ? fmt::format("{} {}", status, text)
                        : fmt::format("{} [{}] {}", status, code, text);
  }
};

// One piece of a command: text that ends in a literal's announcement, and the literal.
struct Piece {
  std::string text{};
  // A view, not a copy: the caller's bytes must stay alive until the piece has been sent.
  std::string_view literal{};
  bool has_literal = false;
};

}  // namespace

// The state behind a Conn, together with the reading and writing of the protocol. Access is not
// locked, so one connection must not be used from several threads at once.
struct Conn::Impl {
  Config cfg;
  std::string addr;
  std::string user;  // the name given to LOGIN
  std::uint64_t id = next_conn_id.fetch_add(1);

  std::unique_ptr<netconn::Conn> net;
  std::unique_ptr<ProtocolLog> proto;
  bool broken = false;  // net failed; only closing is left
  bool logged_in = false;
  bool selected = false;
  std::set<std::string> caps;  // upper case
  bool caps_known = false;

  std::uint64_t next_command = 1;
  // Ids only grow, so a walk meets the oldest command first. HandleFetch uses this to serve the
  // earliest fetch that still waits for a message.
  std::map<std::uint64_t, Command> commands;  // by id, in the order sent
  bool continuation = false;                  // a "+" arrived since the last literal was sent

  // Where untagged data of the synchronous command in progress goes.
  std::vector<Mailbox>* list_sink = nullptr;
  // Each sink points at a local variable of the calling method and must be null again before that
  // method returns. While it is null, data of its kind is ignored.
  std::vector<std::uint32_t>* search_sink = nullptr;
  Selected* select_sink = nullptr;

  explicit Impl(Config c) : cfg(std::move(c)) {
    // 993 is for TLS from the first byte, 143 for plain text and for STARTTLS. With both switches
    // set, UseTLS wins and the port is 143.
    if (cfg.Port == 0) cfg.Port = cfg.UseSSL && !cfg.UseTLS ? 993 : 143;
    if (cfg.Timeout <= std::chrono::seconds::zero()) cfg.Timeout = kDefaultTimeout;
    addr = fmt::format("{}:{}", cfg.Host, cfg.Port);
    user = cfg.LoginUser.empty() ? cfg.Username : cfg.LoginUser;
  }

  template <typename... Args>
  void Log(Level level, fmt::format_string<Args...> format, Args&&... args) {
    auto l = cfg.Log ? cfg.Log : logger::Default();
    if (!l->Enabled(level)) return;
    l->Log(level, fmt::format(format, std::forward<Args>(args)...));
  }

  void Trace(std::string_view direction, std::string_view text) {
    if (proto) proto->Line(direction, text);
  }

  // Returns the object to its state before Connect, so that it can connect again. Open commands
  // are dropped, which makes their fetch tickets unknown. The id and the command counter go on, so
  // tags are not reused.
  void Close() {
    if (net) net->Close();
    net.reset();
    proto.reset();
    broken = false;
    logged_in = false;
    selected = false;
    caps.clear();
    caps_known = false;
    commands.clear();
    continuation = false;
  }

  // The connection failed under a command: every command in flight is aborted, the connection
  // is closed, and the caller answers ERROR_CONNECTION (or, for a response past the size limit,
  // a sentence: that is the server's fault, not the network's).
  std::unexpected<Error> Broken(const Error& e) {
    Log(Level::kWarn, "IMAP connection failed: {}, {}, {}", addr, Esc{user}, e.message());
    if (net) net->Close();
    // net stays set although it is closed, so Connect refuses to run until Close() has cleared the
    // state.
    broken = true;
    for (auto& [id, c] : commands) {
      if (!c.done) c.done = c.aborted = true;
    }
    if (e.Is(netconn::kLineTooLong)) {
      return Fail("the IMAP server at {} sent a response longer than {} bytes", addr,
                  kMaxResponseText);
    }
    return Fail(std::string(kErrorConnection));
  }

  // A response that cannot be read leaves the stream in an unknown state: the connection is
  // closed and the error names the response.
  std::unexpected<Error> Malformed(std::string_view text, const Error& why) {
    // The excerpt keeps a response of many megabytes out of the log and the error text.
    const std::string excerpt(text.substr(0, 200));
    Log(Level::kWarn, "Malformed response from IMAP server: {}, {}: {}", addr, Esc{excerpt},
        why.message());
    if (net) net->Close();
    broken = true;
    for (auto& [id, c] : commands) {
      if (!c.done) c.done = c.aborted = true;
    }
    return Fail("malformed response from the IMAP server at {}: {} ({})", addr, why.message(),
                logger::EscapeControl(excerpt));
  }

  // Must be checked before net is used: it covers a connection not opened yet, one closed again
  // and one that broke.
  Status Usable() {
    if (!net || broken) return Fail(std::string(kErrorConnection));
    return Ok();
  }

  Status Write(std::string_view data) {
    if (auto st = net->Write(data); !st) return Broken(st.error());
    return Ok();
  }

  // Joins lines until one does not announce a literal, since a literal can sit in the middle of a
  // response and the text goes on after it.
  Result<Response> ReadResponse() {
    Response r;
    std::size_t literal_bytes = 0;
    while (true) {
      // The text limit holds for the response as a whole: after 1 MiB of text, the next line may
      // have 15 MiB. The inner min keeps the allowance at 1 byte or more, so the subtraction
      // cannot wrap.
      auto line = net->ReadLine(kMaxResponseText - std::min(r.text.size(), kMaxResponseText - 1));
      if (!line) return Broken(line.error());
      Trace("S", *line);
      r.text += *line;
      const auto n = LiteralAtEnd(*line);
      if (!n) return r;
      // Comparing with what is left, rather than adding first, cannot overflow even for a huge
      // announced size. It also refuses the literal before any of it is read.
      if (*n > kMaxLiteral - literal_bytes) {
        return Malformed(*line, Error(fmt::format("literals larger than {} bytes", kMaxLiteral)));
      }
      literal_bytes += *n;
      r.text += "\r\n";
      std::string literal;
      // Taken by count, not by line, so line breaks and braces inside a message have no meaning
      // here.
      if (auto st = net->ReadExact(*n, literal); !st) return Broken(st.error());
      Trace("S", fmt::format("<literal {} bytes>", *n));
      r.literals.push_back(std::move(literal));
    }
  }

  void TakeCapabilities(std::string_view list) {
    // A new list replaces the old one, because what a server offers can change after TLS or login.
    // Names are stored in upper case, so lookups with upper-case names work however the server
    // writes them.
    caps.clear();
    for (auto c : strings::Split(list, ' ')) {
      if (!c.empty()) caps.insert(strings::Upper(c));
    }
    caps_known = true;
  }

  // The response code of an OK/NO/BAD/BYE/PREAUTH: capabilities and the numbers of a selected
  // mailbox are taken from it.
  void TakeCode(std::string_view code) {
    // "UIDNEXT 44" splits into the name UIDNEXT and the argument 44. An empty code gives an empty
    // name, which matches nothing below, so callers can pass on what Code() returned without a
    // check.
    const auto sp = code.find(' ');
    const std::string_view name = code.substr(0, sp);
    const std::string_view arg = sp == std::string_view::npos ? "" : code.substr(sp + 1);
    if (strings::EqualFold(name, "CAPABILITY")) {
      TakeCapabilities(arg);
    } else if (select_sink && strings::EqualFold(name, "UIDVALIDITY")) {
      // A number that cannot be read is stored as 0 and does not fail the command.
      select_sink->uid_validity = ParseNumber<std::uint32_t>(arg).value_or(0);
    } else if (select_sink && strings::EqualFold(name, "UIDNEXT")) {
      select_sink->uid_next = ParseNumber<std::uint32_t>(arg).value_or(0);
    }
  }

  // Turns one FETCH response into a Fetched and hands it to the command that asked for it. The
  // items come as key and value in turn and in any order, and unknown keys are skipped.
  Status HandleFetch(Parser& p) {
    auto list = p.Next();
    if (!list) return std::unexpected(list.error());
    if (list->kind != Value::Kind::kList || list->items.size() % 2 != 0) {
      return Fail("FETCH data is not a list of pairs");
    }
    Fetched f;
    bool has_uid = false, has_body = false, header_section = false;
    for (std::size_t i = 0; i + 1 < list->items.size(); i += 2) {
      const std::string& key = list->items[i].text;
      Value& v = list->items[i + 1];
      if (strings::EqualFold(key, "UID")) {
        auto n = ParseNumber<std::uint32_t>(v.text);
        if (!n) return Fail("invalid UID");
        f.uid = *n;
        has_uid = true;
      } else if (strings::EqualFold(key, "RFC822.SIZE")) {
        auto n = ParseNumber<std::uint64_t>(v.text);
        if (!n) return Fail("invalid RFC822.SIZE");
        f.size = *n;
      } else if (strings::EqualFold(key, "INTERNALDATE")) {
        auto t = ParseInternalDate(v.text);
        if (!t) return Fail("invalid INTERNALDATE");
        f.internal_date = *t;
      } else if (strings::EqualFold(key, "BODY[]")) {
        // NIL is accepted and leaves the body empty, but it still counts as a body, so the message
        // is delivered.
        if (!v.IsString() && v.kind != Value::Kind::kNil) return Fail("invalid BODY[]");
        f.body = std::move(v.text);
        has_body = true;
      } else if (strings::EqualFold(key, "BODY[HEADER]")) {
        if (!v.IsString() && v.kind != Value::Kind::kNil) return Fail("invalid BODY[HEADER]");
        f.body = std::move(v.text);
        has_body = header_section = true;
      }
    }
    // Flag changes the server reports on its own carry no body; they are not ours.
    if (!has_uid || !has_body) return Ok();
    for (auto& [id, c] : commands) {
      // The section must match, or a header answer could be filed as the whole message when a
      // header fetch and a full fetch for one UID are both open. The got check serves overlapping
      // fetches: if two full fetches want UID 7, the first answer goes to the older one and the
      // second to the other. An answer nobody waits for is dropped.
      if (c.fetch && !c.done && c.headers_only == header_section && c.wanted.contains(f.uid) &&
          !c.got.contains(f.uid)) {
        c.got.emplace(f.uid, std::move(f));
        break;
      }
    }
    return Ok();
  }

  Status HandleList(Parser& p) {
    auto attrs = p.Next();
    if (!attrs) return std::unexpected(attrs.error());
    auto delim = p.Next();
    if (!delim) return std::unexpected(delim.error());
    auto name = p.Next();
    if (!name) return std::unexpected(name.error());
    // A valid line is like (\HasNoChildren) "/" INBOX: a list of attributes, a delimiter of one
    // character or NIL, and a name.
    if (attrs->kind != Value::Kind::kList || !name->IsString() ||
        !(delim->kind == Value::Kind::kNil || (delim->IsString() && delim->text.size() == 1))) {
      return Fail("LIST data is malformed");
    }
    Mailbox m;
    m.delimiter = delim->kind == Value::Kind::kNil ? '\0' : delim->text[0];
    for (auto& a : attrs->items) m.attributes.push_back(std::move(a.text));
    auto decoded = DecodeMailboxName(name->text);
    if (decoded) {
      m.name = std::move(*decoded);
    } else {
      Log(Level::kWarn, "IMAP server listed a mailbox name that is not modified UTF-7: {}, {}",
          Esc{name->text}, decoded.error().message());
      // The raw name is kept, so that one bad name does not cost the caller the whole list.
      m.name = std::move(name->text);
    }
    list_sink->push_back(std::move(m));
    return Ok();
  }

  Status HandleUntagged(Parser& p) {
    const std::string_view first = p.Word();
    // A leading number belongs to message data, such as "12 EXISTS". Before FETCH it is a sequence
    // number and is not used, since the UID in the data identifies the message.
    if (auto n = ParseNumber<std::uint32_t>(first)) {
      const std::string_view what = p.Word();
      if (strings::EqualFold(what, "EXISTS")) {
        if (select_sink) select_sink->exists = *n;
      } else if (strings::EqualFold(what, "FETCH")) {
        return HandleFetch(p);
      }
      return Ok();
    }
    if (strings::EqualFold(first, "OK") || strings::EqualFold(first, "NO") ||
        strings::EqualFold(first, "BAD") || strings::EqualFold(first, "BYE") ||
        strings::EqualFold(first, "PREAUTH")) {
      TakeCode(p.Code());
      if (!strings::EqualFold(first, "OK")) {
        Log(Level::kDebug, "IMAP server says: {}, {} {}", addr, first, Esc{p.Rest()});
      }
      return Ok();
    }
    if (strings::EqualFold(first, "CAPABILITY")) {
      TakeCapabilities(p.Rest());
    } else if (strings::EqualFold(first, "LIST") && list_sink) {
      return HandleList(p);
    } else if (strings::EqualFold(first, "SEARCH") && search_sink) {
      for (auto n : strings::Split(p.Rest(), ' ')) {
        // Repeated spaces and a SEARCH without hits add nothing this way.
        if (n.empty()) continue;
        auto uid = ParseNumber<std::uint32_t>(n);
        if (!uid) return Fail("SEARCH data is not a list of numbers");
        search_sink->push_back(*uid);
      }
    }
    // Other untagged data is skipped without an error, as a server may send it at any time.
    return Ok();
  }

  // Reads one response and files it: untagged data to the sinks and fetch tickets, a tagged
  // reply to its command.
  Status ReadAndHandle() {
    auto r = ReadResponse();
    if (!r) return std::unexpected(r.error());
    Parser p(*r);
    // Only the arrival of the "+" matters; SendPieces waits for this flag before it sends a
    // literal.
    if (p.Eat('+')) {
      continuation = true;
      return Ok();
    }
    if (p.Eat('*')) {
      if (!p.Eat(' ')) return Malformed(r->text, Error("no space after '*'"));
      if (auto st = HandleUntagged(p); !st) return Malformed(r->text, st.error());
      return Ok();
    }
    const std::string_view tag = p.Word();
    Command* c = nullptr;
    for (auto& [id, cmd] : commands) {
      // A command that is already done is passed over, so a second reply to the same tag is
      // treated as a reply to an unknown command.
      if (cmd.tag == tag && !cmd.done) c = &cmd;
    }
    if (c == nullptr) return Malformed(r->text, Error("reply to a command never sent"));
    c->status = strings::Upper(p.Word());
    if (c->status != "OK" && c->status != "NO" && c->status != "BAD") {
      return Malformed(r->text, Error("tagged reply is neither OK, NO nor BAD"));
    }
    const std::string_view code = p.Code();
    // The reply to LOGIN or SELECT can carry capabilities or mailbox numbers, so a tagged code is
    // used like an untagged one.
    TakeCode(code);
    c->code = code;
    c->text = p.Rest();
    c->done = true;
    return Ok();
  }

  // Handles whatever arrives until c is done, including data and replies for other commands. This
  // is why fetch tickets can be finished in any order, and why a command that finished in the
  // meantime needs no reading here.
  Status Await(Command& c) {
    while (!c.done) {
      if (auto st = ReadAndHandle(); !st) return st;
    }
    // The connection failed while something else was being awaited, so this caller has not seen
    // the error yet.
    if (c.aborted) return Fail(std::string(kErrorConnection));
    return Ok();
  }

  // Sends a command made of `pieces` and `tail` and returns its id. A literal waits for the
  // server's "+" unless the server offers LITERAL+. `log_as` replaces everything logged of the
  // command's own text (LOGIN); otherwise the text is logged and literals by their size.
  Result<std::uint64_t> Send(std::string name, std::vector<Piece> pieces, std::string_view tail,
                             std::string_view log_as = {}) {
    if (auto st = Usable(); !st) return std::unexpected(st.error());
    const std::uint64_t id = next_command++;
    // Registered before anything is sent, because SendPieces may already read the reply and
    // ReadAndHandle looks the tag up here.
    Command& c = commands[id];
    c.tag = fmt::format("A{}", id);
    c.name = std::move(name);
    auto sent = SendPieces(c, pieces, tail, log_as);
    if (!sent) {
      commands.erase(id);
      return std::unexpected(sent.error());
    }
    return id;
  }

  Status SendPieces(Command& c, std::vector<Piece>& pieces, std::string_view tail,
                    std::string_view log_as) {
    if (!log_as.empty()) Trace("C", fmt::format("{} {}", c.tag, log_as));
    // The tag goes in front of the first line only. An APPEND is sent as "A5 APPEND ... {3}", CR
    // LF, the 3 bytes, and a final CR LF; a command without pieces is one line made of tag and
    // tail.
    std::string prefix = c.tag + " ";
    for (Piece& piece : pieces) {
      const std::string line = prefix + piece.text;
      prefix.clear();
      if (log_as.empty()) Trace("C", line);
      if (auto st = Write(line + "\r\n"); !st) return st;
      if (!piece.has_literal) continue;
      if (!caps.contains("LITERAL+")) {
        // Cleared just before waiting, so a "+" that came earlier is not taken for the answer to
        // this literal. The answer itself cannot be lost, since input is read only in the loop
        // below.
        continuation = false;
        while (!continuation && !c.done) {
          if (auto st = ReadAndHandle(); !st) return st;
        }
        // The server refused the command before its literal; the reply is the outcome.
        if (c.done) return Ok();
      }
      if (log_as.empty()) Trace("C", fmt::format("<literal {} bytes>", piece.literal.size()));
      if (auto st = Write(piece.literal); !st) return st;
    }
    const std::string last = prefix + std::string(tail);
    if (log_as.empty() && !last.empty()) Trace("C", last);
    // The line break is sent even if the tail is empty, because it ends the command after its last
    // literal.
    return Write(last + "\r\n");
  }

  // Sends a command and waits for its reply; the command is forgotten after. A NO or BAD is an
  // error "<NAME> failed: <reply>" unless `refusal` is given, which then receives the reply.
  Status Run(std::string name, std::vector<Piece> pieces, std::string_view tail,
             std::string* refusal = nullptr, std::string_view log_as = {}) {
    auto id = Send(std::move(name), std::move(pieces), tail, log_as);
    if (!id) return std::unexpected(id.error());
    Command& c = commands[*id];
    auto st = Await(c);
    // Taken out and erased before the result is judged, so the map keeps no finished command on
    // any of the paths below.
    Command done = std::move(c);
    commands.erase(*id);
    if (!st) return st;
    if (done.status == "OK") return Ok();
    if (refusal) {
      *refusal = done.Outcome();
      return Ok();
    }
    return Fail("IMAP {} failed: {}", done.name, logger::EscapeControl(done.Outcome()));
  }

  Status RunSimple(std::string name, std::string text) { return Run(std::move(name), {}, text); }

  // A value as a quoted string or, when it cannot be one, as a literal.
  static void AddString(std::vector<Piece>& pieces, std::string& text, std::string_view value,
                        bool literal_plus) {
    // The usual case adds to the current line and needs no piece, so a simple user name and
    // password leave LOGIN as a single line.
    if (Quotable(value)) {
      text += Quote(value);
      return;
    }
    // The 5 bytes pa"ss are announced as {5}, or as {5+} when the server need not be waited for.
    // The text so far moves into the piece, and what the caller appends next follows the literal.
    // The value is only viewed, so it must outlive the sending.
    text += fmt::format("{{{}{}}}", value.size(), literal_plus ? "+" : "");
    pieces.push_back(Piece{std::move(text), value, true});
    text.clear();
  }

  Status RequireLoggedIn() {
    if (auto st = Usable(); !st) return st;
    if (!logged_in) return Fail("IMAP connection to {} is not logged in", addr);
    return Ok();
  }

  // Mailbox names travel as modified UTF-7, which is printable ASCII, so a quoted string is enough
  // and no literal is needed.
  Result<std::string> MailboxArg(std::string_view mailbox) {
    auto encoded = EncodeMailboxName(mailbox);
    if (!encoded) return std::unexpected(encoded.error());
    return Quote(*encoded);
  }

  Status Connect();
  Status Login();
  Result<Selected> Open(std::string_view verb, std::string_view mailbox);
};

Status Conn::Impl::Connect() {
  if (net) return Fail("IMAP connection to {} is already open", addr);
  // Checked before dialling, so such a value fails without any network traffic.
  if (HasLineBreakOrNul(user) || HasLineBreakOrNul(cfg.Password)) {
    return Fail("IMAP user name or password holds CR, LF or NUL");
  }
  Log(Level::kDebug, "Connecting.");
  // The log is opened before the dial, so a failure here leaves no connection to clean up.
  if (cfg.Debug) {
    auto log = ProtocolLog::Open(cfg.LogPath, fmt::format("{} #{}", addr, id));
    if (!log) return std::unexpected(log.error());
    proto = std::move(*log);
  }
  auto dialed = netconn::Dial(cfg.Host, cfg.Port, cfg.Timeout);
  if (!dialed) {
    Log(Level::kError, "Failed in connecting to IMAP server: {}, {}, {}", addr, Esc{user},
        dialed.error().message());
    proto.reset();
    return Fail(std::string(kErrorConnection));
  }
  net = std::move(*dialed);
  Trace("*", "connected");
  const netconn::TLSOptions tls{
      .server_name = cfg.Host, .verify = cfg.VerifyCert, .ca_file = cfg.CAFile, .alpn = {"imap"}};
  // Failures after the dial leave through here, so a failed Connect closes the socket, clears the
  // state and can be tried again on the same object.
  auto fail = [&](Status st) {
    Close();
    return st;
  };
  // Here the handshake comes before the greeting. With UseTLS the greeting is read in the clear,
  // and the switch to TLS follows further down.
  if (cfg.UseSSL && !cfg.UseTLS) {
    if (auto st = net->StartTLS(tls); !st) {
      Log(Level::kError, "Failed in starting TLS session to IMAP server: {}, {}, {}", addr,
          Esc{user}, st.error().message());
      return fail(Fail(std::string(kErrorConnection)));
    }
  }
  auto greeting = ReadResponse();
  if (!greeting) return fail(std::unexpected(greeting.error()));
  {
    Parser p(*greeting);
    const std::string_view star = p.Word();
    const std::string_view kind = p.Word();
    if (star != "*" || !(strings::EqualFold(kind, "OK") || strings::EqualFold(kind, "BYE") ||
                         strings::EqualFold(kind, "PREAUTH"))) {
      return fail(Malformed(greeting->text, Error("not an IMAP greeting")));
    }
    TakeCode(p.Code());
    if (strings::EqualFold(kind, "BYE")) {
      Log(Level::kError, "IMAP server refused the connection: {}, {}", addr, Esc{p.Rest()});
      return fail(Fail(std::string(kErrorConnection)));
    }
    // Accepting this would let AuthAndQuit report success although the password was not checked.
    if (strings::EqualFold(kind, "PREAUTH")) {
      return fail(
          Fail("the IMAP server at {} logged the connection in before any password "
               "was given (PREAUTH)",
               addr));
    }
  }
  if (cfg.UseTLS) {
    Status st = RunSimple("STARTTLS", "STARTTLS");
    if (st) {
      // Capabilities learnt in the clear may have been forged (RFC 3501 section 6.2.1).
      caps.clear();
      // Makes Login ask for the capabilities again, now inside TLS.
      caps_known = false;
      if (auto tls_st = net->StartTLS(tls); !tls_st) {
        Log(Level::kError, "Failed in starting TLS session to IMAP server: {}, {}, {}", addr,
            Esc{user}, tls_st.error().message());
        return fail(Fail(std::string(kErrorConnection)));
      }
    } else {
      // There is no falling back to plain text: if STARTTLS is refused, the connection ends before
      // Login sends the password.
      Log(Level::kError, "Failed in starting TLS session to IMAP server: {}, {}, {}", addr,
          Esc{user}, st.error().message());
      return fail(st);
    }
    Trace("*", "TLS started");
  }
  Log(Level::kDebug, "Connected.");
  if (auto st = Login(); !st) return fail(st);
  Log(Level::kInfo, "Logged in.");
  return Ok();
}

Status Conn::Impl::Login() {
  // A greeting may have brought the capabilities already, which saves this round trip.
  if (!caps_known) {
    if (auto st = RunSimple("CAPABILITY", "CAPABILITY"); !st) return st;
  }
  // Checked before the password is put on the wire.
  if (caps.contains("LOGINDISABLED")) {
    Log(Level::kWarn, "Login failed: {}, {}, {}", addr, Esc{user},
        "the server does not accept LOGIN on this connection");
    return Fail("the IMAP server at {} does not accept LOGIN without TLS (LOGINDISABLED)", addr);
  }
  // The announcement of a literal must agree with SendPieces, which skips waiting for the "+"
  // under the same capability.
  const bool plus = caps.contains("LITERAL+");
  std::vector<Piece> pieces;
  std::string text = "LOGIN ";
  AddString(pieces, text, user, plus);
  text += ' ';
  AddString(pieces, text, cfg.Password, plus);
  std::string refusal;
  // The last argument stands in for the command in the protocol log, which keeps the user name and
  // password out of it.
  if (auto st = Run("LOGIN", std::move(pieces), text, &refusal, "LOGIN <redacted> <redacted>");
      !st) {
    return st;
  }
  // Run leaves refusal untouched on OK, and a refusal holds at least the status, so empty means
  // success.
  if (refusal.empty()) {
    logged_in = true;
    return Ok();
  }
  Log(Level::kWarn, "Login failed: {}, {}, {}", addr, Esc{user}, Esc{refusal});
  // NO is the server's answer to wrong credentials. BAD means it did not accept the command
  // itself, so its text is passed on instead.
  if (refusal.starts_with("NO")) return Fail(std::string(kInvalidCredentials));
  return Fail("IMAP LOGIN failed: {}", logger::EscapeControl(refusal));
}

Result<Conn::Selected> Conn::Impl::Open(std::string_view verb, std::string_view mailbox) {
  if (auto st = RequireLoggedIn(); !st) return std::unexpected(st.error());
  for (const auto& [id, c] : commands) {
    if (c.fetch && !c.done) {
      return Fail("IMAP {} while a UID FETCH is in flight: its UIDs would change meaning", verb);
    }
  }
  auto arg = MailboxArg(mailbox);
  if (!arg) return std::unexpected(arg.error());
  Selected sel;
  select_sink = &sel;
  // Cleared before the command is sent, because a failed SELECT or EXAMINE leaves no mailbox
  // selected; BeginFetch then refuses to run.
  selected = false;
  auto st = RunSimple(std::string(verb), fmt::format("{} {}", verb, *arg));
  // The sink points at the local sel, so it is reset before any return.
  select_sink = nullptr;
  if (!st) return std::unexpected(st.error());
  selected = true;
  return sel;
}

Conn::Conn(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

// Closes without a LOGOUT; callers who want one use Disconnect first.
Conn::~Conn() { impl_->Close(); }

Status Conn::ConnectWithoutClosing() { return impl_->Connect(); }

Status Conn::Disconnect() {
  Impl& m = *impl_;
  if (!m.net) return Ok();
  // LOGOUT is sent only where it can be answered. Fetches still open are lost: their data may be
  // read while waiting for the reply, but Close drops it.
  if (m.logged_in && !m.broken) {
    auto st = m.RunSimple("LOGOUT", "LOGOUT");
    m.Close();
    if (!st) {
      m.Log(Level::kError, "Failed in logging out from IMAP server: {}, {}, {}", m.addr,
            Esc{m.user}, st.error().message());
      return st;
    }
    m.Log(Level::kInfo, "Logged out.");
    return Ok();
  }
  m.Close();
  m.Log(Level::kInfo, "Disconnected from {}, {}", m.addr, Esc{m.user});
  return Ok();
}

// Gives true or an error but not false: a refused login arrives as the error kInvalidCredentials.
Result<bool> Conn::AuthAndQuit() {
  auto st = ConnectWithoutClosing();
  // A failed LOGOUT is logged by Disconnect; the credentials were accepted all the same.
  [[maybe_unused]] auto closed = Disconnect();
  if (!st) return std::unexpected(st.error());
  return true;
}

Status Conn::CMDAppend(std::string_view mailbox, const std::vector<std::string>& flags,
                       std::chrono::system_clock::time_point internal_date,
                       std::string_view message) {
  Impl& m = *impl_;
  if (auto st = m.RequireLoggedIn(); !st) return st;
  auto arg = m.MailboxArg(mailbox);
  if (!arg) return std::unexpected(arg.error());
  std::string text = "APPEND " + *arg;
  if (!flags.empty()) {
    for (const auto& f : flags) {
      // Flags go on the line unquoted, so a character that would end the flag or the list, such as
      // a space or ')', is refused. The leading backslash of a system flag like \Seen is set aside
      // for this check only.
      const std::string_view atom = f.starts_with('\\') ? std::string_view(f).substr(1) : f;
      const bool ok = !atom.empty() && std::ranges::all_of(atom, [](char c) {
        return c > 0x20 && c < 0x7f &&
               std::string_view("(){%*\"\\]").find(c) == std::string_view::npos;
      });
      if (!ok) return Fail("invalid IMAP flag: {}", logger::EscapeControl(f));
    }
    text += " (" + strings::Join(flags, " ") + ")";
  }
  text += " \"" + FormatInternalDate(internal_date) + "\" ";
  std::vector<Piece> pieces;
  // The message goes as a literal whatever it holds. The finished line looks like APPEND "Sent"
  // (\Seen) "05-Mar-2024 10:20:30 +0000" {310}.
  text += fmt::format("{{{}{}}}", message.size(), m.caps.contains("LITERAL+") ? "+" : "");
  pieces.push_back(Piece{std::move(text), message, true});
  return m.Run("APPEND", std::move(pieces), "");
}

Result<std::vector<Conn::Mailbox>> Conn::List(std::string_view reference,
                                              std::string_view pattern) {
  Impl& m = *impl_;
  if (auto st = m.RequireLoggedIn(); !st) return std::unexpected(st.error());
  auto ref = m.MailboxArg(reference);
  if (!ref) return std::unexpected(ref.error());
  auto pat = m.MailboxArg(pattern);
  if (!pat) return std::unexpected(pat.error());
  std::vector<Mailbox> out;
  m.list_sink = &out;
  auto st = m.RunSimple("LIST", fmt::format("LIST {} {}", *ref, *pat));
  // Reset before the result is checked, as the sink points at a local variable.
  m.list_sink = nullptr;
  if (!st) return std::unexpected(st.error());
  return out;
}

// By the IMAP standard EXAMINE opens the mailbox read-only, while SELECT also allows changes.
Result<Conn::Selected> Conn::Examine(std::string_view mailbox) {
  return impl_->Open("EXAMINE", mailbox);
}

Result<Conn::Selected> Conn::Select(std::string_view mailbox) {
  return impl_->Open("SELECT", mailbox);
}

Result<std::vector<std::uint32_t>> Conn::UidSearch(std::string_view criteria) {
  Impl& m = *impl_;
  if (auto st = m.RequireLoggedIn(); !st) return std::unexpected(st.error());
  // The criteria are put on the line as given, and a line break in them would end the command and
  // start another. Quoting inside them is left to the caller.
  if (criteria.empty() ||
      !std::ranges::all_of(criteria, [](char c) { return c >= 0x20 && c <= 0x7e; })) {
    return Fail("IMAP search criteria must be printable ASCII");
  }
  std::vector<std::uint32_t> out;
  m.search_sink = &out;
  auto st = m.RunSimple("UID SEARCH", fmt::format("UID SEARCH {}", criteria));
  m.search_sink = nullptr;
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::uint64_t> Conn::BeginUidFetch(const std::vector<std::uint32_t>& uids) {
  return BeginFetch(uids, false);
}

Result<std::uint64_t> Conn::BeginUidFetchHeaders(const std::vector<std::uint32_t>& uids) {
  return BeginFetch(uids, true);
}

// Sends the request and returns its ticket without reading anything. The results gather in the
// command until FinishUidFetch collects them or the connection is closed.
Result<std::uint64_t> Conn::BeginFetch(const std::vector<std::uint32_t>& uids, bool headers_only) {
  Impl& m = *impl_;
  if (auto st = m.RequireLoggedIn(); !st) return std::unexpected(st.error());
  if (!m.selected) return Fail("IMAP UID FETCH without a selected mailbox");
  if (std::ranges::find(uids, 0u) != uids.end()) return Fail("IMAP UID FETCH of UID 0");
  // IMAP has no notation for an empty set, so nothing is sent. A command that is already done
  // takes its place, and FinishUidFetch returns an empty list for it.
  if (uids.empty()) {
    const std::uint64_t id = m.next_command++;
    m.commands[id] = Command{.name = "UID FETCH",
                             .done = true,
                             .status = "OK",
                             .fetch = true,
                             .headers_only = headers_only};
    return id;
  }
  // PEEK keeps the server from marking the messages as seen. The UIDs 5, 3 and 4 are requested as
  // 3:5.
  auto id = m.Send("UID FETCH", {},
                   fmt::format("UID FETCH {} (UID RFC822.SIZE INTERNALDATE BODY.PEEK[{}])",
                               UidSet(uids), headers_only ? "HEADER" : ""));
  if (!id) return id;
  Command& c = m.commands[*id];
  // Filling these in after sending is early enough: a command without literals is sent without
  // reading, so no answer can have been handled yet.
  c.fetch = true;
  c.headers_only = headers_only;
  std::unordered_set<std::uint32_t> seen;
  for (auto u : uids) {
    // Repeats are dropped and the first position counts, so 5, 3, 5 becomes 5, 3.
    if (seen.insert(u).second) c.uids.push_back(u);
  }
  c.wanted = std::move(seen);
  return id;
}

Result<std::vector<Conn::Fetched>> Conn::FinishUidFetch(std::uint64_t ticket) {
  Impl& m = *impl_;
  auto it = m.commands.find(ticket);
  // A ticket works once. It is also unknown after the connection was closed, since Close clears
  // the commands.
  if (it == m.commands.end() || !it->second.fetch) {
    return Fail("IMAP UID FETCH ticket {} is unknown or was finished already", ticket);
  }
  auto st = m.Await(it->second);
  Command c = std::move(it->second);
  m.commands.erase(ticket);
  if (!st) return std::unexpected(st.error());
  // On NO or BAD, messages that did arrive are discarded along with the command.
  if (c.status != "OK") {
    return Fail("IMAP UID FETCH failed: {}", logger::EscapeControl(c.Outcome()));
  }
  std::vector<Fetched> out;
  out.reserve(c.got.size());
  // Returned in the order asked for. A UID the server sent nothing for is left out, so the result
  // can be shorter than the request and must be matched by uid, not by position.
  for (auto u : c.uids) {
    auto f = c.got.find(u);
    if (f != c.got.end()) out.push_back(std::move(f->second));
  }
  return out;
}

Result<std::vector<Conn::Fetched>> Conn::UidFetch(const std::vector<std::uint32_t>& uids) {
  auto ticket = BeginUidFetch(uids);
  if (!ticket) return std::unexpected(ticket.error());
  return FinishUidFetch(*ticket);
}

Result<std::vector<Conn::Fetched>> Conn::UidFetchHeaders(const std::vector<std::uint32_t>& uids) {
  auto ticket = BeginUidFetchHeaders(uids);
  if (!ticket) return std::unexpected(ticket.error());
  return FinishUidFetch(*ticket);
}

}  // namespace korvid::imapc
