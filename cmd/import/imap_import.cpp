// The `imap` command: every folder, or the chosen ones, of one or many IMAP accounts.
//
// Accounts are read one after the other, each folder on a connection of its own, opened
// read-only (EXAMINE). A folder's messages are named by UID (UID SEARCH), never by sequence
// number, so that a message deleted or added by someone else during the run cannot shift what
// a batch means, and a later run finds the same messages under the same names. Each batch of
// 100 UIDs is read in two steps: the header blocks (BODY.PEEK[HEADER]) give the identities,
// the daemon says which it has, and only the others are fetched whole (BODY.PEEK[], in
// sub-batches of at most kFetchBytes), so a re-run fetches no message twice and nothing is
// ever marked \Seen.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "cmd/import/commands.h"
#include "cmd/import/console.h"
#include "cmd/import/engine.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "internal/cfg/paths.h"
#include "internal/imapc/imapc.h"
#include "internal/parser/parser.h"

namespace korvid::importer {

namespace {

using logger::Esc;

// Besides slicing a folder's UIDs, this sets two derived limits: the uploader's item limit is
// twice it (200) and the batcher's is one above it (101), so a change here moves all three
// together.
constexpr std::size_t kBatch = 100;
// 16 MiB, or 16,777,216 bytes. It bounds the sum of the sizes in one full fetch, not the size of a
// message: Deliver lets a larger message through on its own. The uploader's byte limit is twice
// this, 32 MiB.
constexpr std::uint64_t kFetchBytes = 16 << 20;

// The IMAP client's own log lines (connection failures, log-ins), through the console so that
// they keep the progress line whole, named like the account's or folder's lines.
class NamedLogger : public logger::Logger {
 public:
  explicit NamedLogger(std::string name) : name_(std::move(name)) {}
  // Debug and info both end on the console's debug level, so Enabled has to treat the two alike.
  void Log(logger::Level level, std::string_view message) override {
    const std::string text = fmt::format("{}|{}", Esc{name_}, message);
    switch (level) {
      case logger::Level::kDebug:
        Console::Get().Debug(text);
        break;
      case logger::Level::kInfo:
        Console::Get().Debug(text);  // "Logged in." for every folder: detail, not news
        break;
      case logger::Level::kWarn:
        Console::Get().Warn(text);
        break;
      case logger::Level::kError:
        Console::Get().Error(text);
        break;
    }
  }
  Result<std::size_t> Write(std::string_view bytes) override {
    Console::Get().Print(bytes);
    return bytes.size();
  }
  bool Enabled(logger::Level level) const override {
    // Relies on the levels being declared in rising order: warnings and errors pass in every run,
    // debug and info only when the console is verbose.
    return level > logger::Level::kInfo || Console::Get().verbose();
  }

 private:
  const std::string name_;
};

// With a master user the first two fields differ: for the separator "*" and the master user
// "admin", the mailbox "joe" logs in as "joe*admin", while its messages still belong to "joe".
// Without one, both hold the same text.
struct Account {
  std::string username;    // the mailbox, owner of its messages
  std::string login_user;  // given to LOGIN
  std::string password;
};

// "<address>|<text>" or "<address>|<folder>|<text>".
std::string Named(std::string_view name, std::string_view text) {
  return fmt::format("{}|{}", Esc{name}, text);
}

// Binary mode plus the removal of one trailing CR makes files with Windows line endings read like
// any other. Empty lines are dropped here, but a line of blanks is kept, so callers must trim and
// test again.
Result<std::vector<std::string>> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("failed in reading file {}: {}", path, std::strerror(errno));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with('\r')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  // getline ends the loop at the end of the file as well as on a read error. Only bad() tells them
  // apart, so that a list cut short is not taken for a whole one.
  if (in.bad()) return Fail("failed in reading file {}", path);
  return lines;
}

// Takes the accounts from one source only. The master-user list wins, but only if the file, the
// master user and the master password are all set; otherwise the file of users and passwords is
// tried, if it exists. An empty result is an error whichever way it came about, so the caller can
// count on at least one account.
Result<std::vector<Account>> BuildAccounts(const IMAPOptions& o) {
  std::vector<Account> out;
  if (!o.user_file.empty() && !o.master_user.empty() && !o.master_password.empty()) {
    auto lines = ReadLines(o.user_file);
    if (!lines) return std::unexpected(lines.error());
    for (const auto& l : *lines) {
      const std::string user(strings::Trim(l));
      if (user.empty()) continue;
      out.push_back({user, user + o.master_separator + o.master_user, o.master_password});
    }
  } else if (!o.user_pw_file.empty() && ::access(o.user_pw_file.c_str(), F_OK) == 0) {
    auto lines = ReadLines(o.user_pw_file);
    if (!lines) return std::unexpected(lines.error());
    if (lines->empty()) return Fail("file is empty: {}", o.user_pw_file);
    for (const auto& l : *lines) {
      // Split at the first space, so a password may hold spaces itself: "joe my pass" gives the
      // user "joe" and the password "my pass". Blanks around either part are trimmed away. A line
      // that starts with a space has an empty user and is reported as invalid below.
      const auto space = l.find(' ');
      if (space == std::string::npos) continue;
      const std::string user(strings::Trim(std::string_view(l).substr(0, space)));
      const std::string pw(strings::Trim(std::string_view(l).substr(space + 1)));
      if (user.empty() || pw.empty()) {
        // The line holds a password: only its user part is shown.
        Console::Get().Log(fmt::format("Invalid format of line: {} <redacted>", Esc{user}));
        continue;
      }
      out.push_back({user, user, pw});
    }
  }
  if (out.empty()) return Fail("no valid IMAP account found");
  return out;
}

// A name covers its whole subtree. The added "/" keeps the match on a folder boundary: "Work"
// matches "Work" and "Work/2024" but not "Workshop". The comparison is case-sensitive and expects
// "/" as the delimiter, which SelectFolders sees to.
bool Matches(const std::string& folder, const std::string& name) {
  return folder == name || folder.starts_with(name + "/");
}

// "SINCE 1-Jan-2024 BEFORE 5-Feb-2024", or "ALL".
std::string SearchCriteria(const TimeWindow& w) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Only the day survives, counted in UTC, because the IMAP date keys take no time of day. The
  // month comes from a fixed English table, as the protocol demands, and not from the locale;
  // month() counts from 1, hence the index less one. 2024-02-05 13:30 gives "5-Feb-2024".
  auto day = [](std::chrono::sys_seconds t) {
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
    return fmt::format("{}-{}-{}", static_cast<unsigned>(ymd.day()),
                       kMonths[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<int>(ymd.year()));
  };
  // Two keys side by side mean AND in an IMAP search, so with both bounds set a message must meet
  // both. With neither, "ALL" is returned, since a search needs at least one key.
  std::string c;
  if (w.since) c += "SINCE " + day(*w.since);
  if (w.before) c += (c.empty() ? "" : " ") + std::string("BEFORE ") + day(*w.before);
  return c.empty() ? "ALL" : c;
}

class IMAPRun {
 public:
  // The options and the client are kept by reference and must outlive the run; the window is
  // copied. Without a positive --parallel value, five upload workers are used. The uploaded
  // callback captures this object, so it must stay in place while uploads are under way.
  IMAPRun(api::Client& api, const CommonOptions& common, const IMAPOptions& options,
          TimeWindow window)
      : common_(common),
        options_(options),
        window_(window),
        uploader_(
            api, counter_,
            {.workers = common.parallel > 0 ? common.parallel : 5,
             .max_items = 2 * kBatch,
             .max_bytes = kFetchBytes * 2,
             .on_failed =
                 [](const Candidate& c, const Error& e) {
                   Console::Get().Warn(Named(
                       c.locator,
                       fmt::format("[API] Failed in importing message (UID: {}): {}", c.uid, e)));
                 },
             .on_uploaded = [this](const Candidate& c,
                                   const std::string& body) { Save(c, body); }}),
        api_(api) {}

  // Lists the folders over one connection, closes it, then reads the folders one by one over their
  // own. A failed login ends this account only, as nothing is returned to the caller, which goes
  // on with the next. A stop request is honoured between folders here and between batches in
  // RunFolder.
  void RunAccount(const Account& a) {
    auto& con = Console::Get();
    con.Info(Named(a.username, "Processing"));
    imapc::Conn listing(Config(a, a.username));
    if (auto st = listing.ConnectWithoutClosing(); !st) {
      con.Error(Named(a.username, fmt::format("Failed in connecting to server: {}", st.error())));
      return;
    }
    con.Debug(Named(a.username, fmt::format("Connected to IMAP server: {}:{}.", Esc{options_.host},
                                            options_.port)));
    std::vector<std::string> folders = SelectFolders(a, listing);
    // Closed before the first folder is opened, so the account does not hold an idle connection
    // beside the working one. A failure here is only reported: the folder names are already in
    // hand.
    if (auto st = listing.Disconnect(); !st) {
      con.Error(Named(a.username,
                      fmt::format("Failed in disconnecting from IMAP server: {}", st.error())));
    }
    for (const auto& f : folders) {
      if (common_.stop.stop_requested()) break;
      RunFolder(a, f);
    }
  }

  // Call it once the last account is done and before the counters are read for the summary, as
  // messages pushed by Deliver may still be on their way.
  void Finish() { uploader_.Finish(); }
  const Counter& counter() const { return counter_; }
  std::int64_t seen_total() const { return total_.load(); }

 private:
  // Shared by the listing and the folder connections; `name` only labels the log lines. The port
  // checks warn and change nothing: the connection is still tried with the options as given.
  imapc::Config Config(const Account& a, const std::string& name) const {
    auto& con = Console::Get();
    if (options_.port == 143 && !options_.tls) {
      con.Warn(Named(a.username,
                     "Port 143 is used without `--tls` argument. Do you maybe forget `--tls` "
                     "argument?"));
    } else if (options_.port == 993 && !options_.ssl) {
      con.Warn(Named(a.username,
                     "Port 993 is used without `--ssl` argument. Do you maybe forget `--ssl` "
                     "argument?"));
    }
    return imapc::Config{.Host = options_.host,
                         .Port = static_cast<std::uint16_t>(options_.port),
                         .UseTLS = options_.tls,
                         .UseSSL = options_.ssl,
                         .VerifyCert = !options_.disable_cert_verify,
                         .Timeout = std::chrono::seconds(options_.timeout),
                         .Username = a.username,
                         .Password = a.password,
                         .LoginUser = a.login_user,
                         .Debug = options_.debug_imap,
                         .LogPath = cfg::Paths().imap_log_file,
                         .CAFile = options_.ca_file,
                         .Log = std::make_shared<NamedLogger>(name)};
  }

  // Returns the names to open, in the order the server listed them. Chosen folders take
  // precedence: when any are given, the exclusions are not looked at. An empty result, also after
  // a failed listing, simply leaves RunAccount with nothing to do.
  std::vector<std::string> SelectFolders(const Account& a, imapc::Conn& conn) {
    auto& con = Console::Get();
    std::vector<std::string> out;
    auto listed = conn.List("", "*");
    if (!listed) {
      con.Error(
          Named(a.username, fmt::format("Failed in listing all IMAP folders: {}", listed.error())));
      return out;
    }
    con.Info(Named(a.username, fmt::format("Mailbox has {} folders in total.", listed->size())));
    for (const auto& m : *listed) {
      // Such names exist only as parents in the hierarchy or not at all, and EXAMINE on them would
      // fail. Attributes are compared without regard to case, as servers differ in how they write
      // them.
      const bool noselect = std::ranges::any_of(m.attributes, [](const std::string& at) {
        return strings::EqualFold(at, "\\Noselect") || strings::EqualFold(at, "\\NonExistent");
      });
      if (noselect) continue;
      // Names with another delimiter are matched as if it were "/".
      std::string name = m.name;
      // Only the copy used for matching is changed. With the delimiter ".", "Work.2024" is
      // compared as "Work/2024", so the option "Work" covers it, while m.name goes into the list
      // because the server knows the folder only by its own spelling. A delimiter of 0 stands for
      // a flat name with nothing to replace.
      if (m.delimiter != 0 && m.delimiter != '/') std::ranges::replace(name, m.delimiter, '/');
      if (!options_.imap_folders.empty()) {
        if (std::ranges::any_of(options_.imap_folders,
                                [&](const std::string& f) { return Matches(name, f); })) {
          con.Info(Named(a.username, fmt::format("[{}] Found folder.", Esc{m.name})));
          out.push_back(m.name);
        }
      } else if (!options_.exclude_folders.empty()) {
        if (std::ranges::any_of(options_.exclude_folders,
                                [&](const std::string& f) { return Matches(name, f); })) {
          con.Info(Named(a.username, fmt::format("Excluding folder: {}.", Esc{m.name})));
        } else {
          out.push_back(m.name);
        }
      } else {
        out.push_back(m.name);
      }
    }
    if (out.empty() && !options_.imap_folders.empty()) {
      con.Info(Named(a.username, "None of the specified folders exists."));
    } else if (out.empty() && !options_.exclude_folders.empty()) {
      con.Info(Named(a.username, "No folder left after excluded specified ones."));
    }
    return out;
  }

  // Connect, examine, search, then batches: UIDs hold only within a folder, so the search must
  // follow the EXAMINE on the same connection. A failure in any of the first three steps gives up
  // this folder alone.
  void RunFolder(const Account& a, const std::string& folder) {
    auto& con = Console::Get();
    // This "user|folder" name labels the log lines and also becomes each candidate's locator, from
    // which Save builds its file names.
    const std::string name = fmt::format("{}|{}", a.username, folder);
    imapc::Conn conn(Config(a, name));
    if (auto st = conn.ConnectWithoutClosing(); !st) {
      con.Error(Named(name, fmt::format("Failed in connecting to IMAP server: {}", st.error())));
      return;
    }
    auto sel = conn.Examine(folder);
    if (!sel) {
      con.Error(
          Named(name, fmt::format("failed in selecting folder {}: {}", Esc{folder}, sel.error())));
      (void)conn.Disconnect();
      return;
    }
    con.Info(Named(name, fmt::format("{} messages.", sel->exists)));
    // An empty folder needs no search, and adds nothing to the totals.
    if (sel->exists == 0) {
      (void)conn.Disconnect();
      return;
    }
    if (window_.since || window_.before) {
      if (window_.since && window_.before) {
        con.Info(Named(name, fmt::format("Filter with time range: since '{}', before '{}'.",
                                         Esc{common_.since_time}, Esc{common_.before_time})));
      } else if (window_.since) {
        con.Info(Named(
            name, fmt::format("Filter with time range: since '{}'.", Esc{common_.since_time})));
      } else {
        con.Info(Named(
            name, fmt::format("Filter with time range: before '{}'.", Esc{common_.before_time})));
      }
    }
    auto uids = conn.UidSearch(SearchCriteria(window_));
    if (!uids) {
      con.Error(Named(name, fmt::format("Failed in searching messages: {}", uids.error())));
      (void)conn.Disconnect();
      return;
    }
    if (window_.since || window_.before) {
      con.Info(Named(name, fmt::format("{} messages matched.", uids->size())));
    }
    // Added before the first batch, so that the progress total already covers the folder while its
    // messages are being counted off. It includes messages the archive turns out to hold, as those
    // count as processed too.
    total_ += static_cast<std::int64_t>(uids->size());
    const std::uint32_t total = static_cast<std::uint32_t>(uids->size());
    // 250 UIDs make the batches [1-100/250], [101-200/250] and [201-250/250]: i counts from 0, the
    // label from 1, and min() cuts the last batch short. These are positions in the search result,
    // not UIDs. The stop request is tested between batches, so a batch once begun is seen through.
    for (std::size_t i = 0; i < uids->size() && !common_.stop.stop_requested(); i += kBatch) {
      const std::size_t end = std::min(uids->size(), i + kBatch);
      std::vector<std::uint32_t> batch(uids->begin() + i, uids->begin() + end);
      const std::string label = fmt::format("[{}-{}/{}]", i + 1, end, total);
      RunBatch(a, name, label, conn, batch);
    }
    if (auto st = conn.Disconnect(); !st) {
      con.Error(
          Named(name, fmt::format("Failed in disconnecting from IMAP server: {}", st.error())));
    }
    con.Info(Named(name, "Connection closed."));
  }

  // Turns one batch of UIDs into candidates and lets the batcher sort out which to fetch.
  // Everything runs over the folder's one connection: the header fetch is complete before Deliver
  // uses it again for the bodies.
  void RunBatch(const Account& a, const std::string& name, const std::string& label,
                imapc::Conn& conn, const std::vector<std::uint32_t>& uids) {
    auto& con = Console::Get();
    auto heads = conn.UidFetchHeaders(uids);
    if (!heads) {
      con.Error(
          Named(name, fmt::format("{} Failed in fetching messages: {}", label, heads.error())));
      // Without headers no message of the batch can be identified, so each is counted as processed
      // and failed; otherwise the progress would stay short of the total. The folder goes on with
      // its next batch.
      for (std::size_t i = 0; i < uids.size(); ++i) {
        counter_.IncreaseProcessed();
        counter_.IncreaseError();
      }
      return;
    }
    // The limit is one above the 100 messages a call can add, so the batch stays in one piece
    // until the Flush at the end. The callbacks capture the label, the name and the connection by
    // reference and must not be run after this method returns.
    Batcher batcher(
        api_, counter_,
        {.batch = kBatch + 1,
         .deliver = [&](std::vector<Candidate> fresh) { Deliver(name, conn, std::move(fresh)); },
         .on_check_failed =
             [&](const std::vector<Candidate>&, const Error& e) {
               con.Error(Named(name, fmt::format("Failed in verify duplicate: {}", e)));
             },
         .on_batch_duplicate =
             [&](const Candidate& dup, const Candidate& first) {
               // Both copies are in the same batch; the one met first goes on and this one is
               // dropped. That is apart from messages the archive already holds, which on_checked
               // reports as `held`.
               con.Debug(Named(
                   name,
                   fmt::format("{}[SKIP] Duplicate message found: UID {}, Subject={}, From={}, "
                               "Message-ID={}. Duplicate of UID {}.",
                               label, dup.uid, Esc{dup.subject}, Esc{dup.from}, Esc{dup.message_id},
                               first.uid)));
             },
         .on_checked =
             [&](std::size_t held, std::size_t fresh, std::size_t dups) {
               if (fresh == 0) {
                 con.Info(Named(name, fmt::format("{} No unarchived messages.", label)));
                 return;
               }
               if (held > 0) {
                 con.Info(Named(name, fmt::format("{} {} messages were archived.", label, held)));
               }
               if (dups > 0) {
                 con.Info(Named(name, fmt::format("{} Archiving {} messages, {} duplicate.", label,
                                                  fresh, dups)));
               } else {
                 con.Info(Named(name, fmt::format("{} Archiving {} messages.", label, fresh)));
               }
             }});
    // The owner as the daemon archives for it (without an address extension), so that the
    // identity asked about is the one it stores.
    const std::string owner = emailutils::StripExtension(a.username);
    parser::ParseOptions po{.Owner = owner, .SetOwnerHeader = true};
    for (auto& f : *heads) {
      // Counted before parsing, so a message with unreadable headers is still part of the
      // processed number as well as of the invalid one. The new count doubles as the candidate's
      // running number.
      const std::int64_t n = counter_.IncreaseProcessed();
      auto h = parser::ParseJustHeaders(f.body, po);
      if (!h) {
        counter_.IncreaseInvalid();
        con.Warn(Named(name, fmt::format("[SKIP] Failed in parsing mail headers: {}", h.error())));
        continue;
      }
      // No body yet: the candidate carries the identity for the duplicate check, and the UID and
      // size that Deliver needs to fetch the message and fill a sub-batch.
      batcher.Add(Candidate{.number = n,
                            .display = fmt::format("UID {}", f.uid),
                            .owner = owner,
                            .locator = name,
                            .huid = h->HUID,
                            .subject = h->Subject,
                            .from = h->From,
                            .message_id = h->MessageID,
                            .uid = f.uid,
                            .size = f.size,
                            .started = std::chrono::steady_clock::now()});
    }
    // Hands over what the loop gathered, while the connection and the captured locals are still
    // alive. Without it the batch would be dropped unimported.
    batcher.Flush();
  }

  // Fetches the messages the archive lacks, at most kFetchBytes at a time, and hands them to
  // the uploads.
  void Deliver(const std::string& name, imapc::Conn& conn, std::vector<Candidate> fresh) {
    std::size_t i = 0;
    while (i < fresh.size()) {
      std::size_t j = i;
      std::uint64_t bytes = 0;
      std::vector<std::uint32_t> uids;
      // The test for an empty list lets the first message in whatever its size, so j always moves
      // past i and the outer loop ends. Sizes of 10, 5 and 3 MiB give two fetches: 10 + 5 fits in
      // 16, adding 3 would make 18, so the last goes alone. A 40 MiB message is likewise fetched
      // by itself.
      while (j < fresh.size() && (uids.empty() || bytes + fresh[j].size <= kFetchBytes)) {
        bytes += fresh[j].size;
        uids.push_back(fresh[j].uid);
        ++j;
      }
      auto got = conn.UidFetch(uids);
      if (!got) {
        Console::Get().Error(
            Named(name, fmt::format("failed in getting messages: {}", got.error())));
        // The whole sub-batch from i up to j counts as failed, and the next one is still tried.
        // The processed count is left alone, as RunBatch raised it when it read the headers.
        for (std::size_t k = i; k < j; ++k) counter_.IncreaseError();
        i = j;
        continue;
      }
      // Walks the request and the answer side by side, which needs both in the same order. Asked
      // for 5, 7 and 9 and given 5 and 9, it pushes 5, finds 9 where 7 should be and reports 7 as
      // gone; g stays put, so 9 matches on the next turn.
      std::size_t g = 0;
      for (std::size_t k = i; k < j; ++k) {
        Candidate& c = fresh[k];
        if (g < got->size() && (*got)[g].uid == c.uid) {
          c.body = std::move((*got)[g].body);
          ++g;
          // The candidate is moved away with its body, so neither c nor fresh[k] may be used after
          // this.
          uploader_.Push(std::move(c));
        } else {
          // Expunged between the two fetches: it is no longer there to import.
          counter_.IncreaseError();
          Console::Get().Warn(Named(name, fmt::format("failed in getting message: UID {}, it "
                                                      "is gone from the folder",
                                                      c.uid)));
        }
      }
      i = j;
    }
  }

  // Called by the uploader after a message went up, so a failed upload leaves no copy. Trouble
  // here is only a warning and does not change the counters.
  void Save(const Candidate& c, const std::string& body) {
    if (options_.save_to_dir.empty()) return;
    // UIDs are unique only within a folder, so the account and folder go into the name. Separators
    // and control characters become "_", which keeps the file directly in the directory:
    // "joe|Sent/2024" with UID 17 is saved as "joe_Sent_2024-17.eml".
    std::string folder = c.locator;
    for (char& ch : folder) {
      if (ch == '/' || ch == '|' || static_cast<unsigned char>(ch) < 0x20) ch = '_';
    }
    const std::string path = fmt::format("{}/{}-{}.eml", options_.save_to_dir, folder, c.uid);
    // O_EXCL makes an existing file fail with EEXIST, which is passed over in silence below: a
    // copy from an earlier run is kept and not overwritten. Mode 0600 lets only the owner read the
    // mail.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) {
        Console::Get().Warn(fmt::format("Failed in saving a copy of downloaded message to {}: {}",
                                        Esc{path}, std::strerror(errno)));
      }
      return;
    }
    std::string_view rest = body;
    while (!rest.empty()) {
      // write may take fewer bytes than offered, so the rest is offered again until none is left;
      // an interrupted call is simply repeated.
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Console::Get().Warn(fmt::format("Failed in saving a copy of downloaded message to {}: {}",
                                        Esc{path}, std::strerror(errno)));
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  const CommonOptions& common_;
  const IMAPOptions& options_;
  const TimeWindow window_;
  // Must stay declared before the uploader: members are built in this order and destroyed in
  // reverse, so the counter exists as long as the uploader that is handed it.
  Counter counter_;
  Uploader uploader_;
  api::Client& api_;
  // Atomic because the progress display reads it, through seen_total(), while folders are still
  // adding to it.
  std::atomic<std::int64_t> total_{0};
};

}  // namespace

// Everything that can fail for the whole command comes first: flags, host, daemon, account files
// and the save directory. From the first account on, failures are logged and counted per account,
// folder or message and leave the exit status alone.
int RunIMAP(const CommonOptions& common, const IMAPOptions& options) {
  TimeWindow window;
  if (auto fatal = detail::VerifyFlags(common, &window)) return *fatal;
  if (options.host.empty()) {
    return detail::Fatal("Please specify the IMAP server with argument `--host`.");
  }
  int status = 0;
  auto api = detail::StartAPI(common, &status);
  if (!api) return status;
  auto accounts = BuildAccounts(options);
  if (!accounts) return detail::Fatal(accounts.error().message());
  for (const auto& a : *accounts) {
    if (!options.imap_folders.empty()) {
      Console::Get().Info(Named(
          a.username, fmt::format("Import folders: {}.",
                                  Esc{fmt::format("{}", fmt::join(options.imap_folders, ", "))})));
    } else if (!options.exclude_folders.empty()) {
      Console::Get().Info(
          Named(a.username,
                fmt::format("Exclude folders: {}.",
                            Esc{fmt::format("{}", fmt::join(options.exclude_folders, ", "))})));
    } else {
      Console::Get().Info(Named(a.username, "Import all folders."));
    }
  }
  // mkdir makes one level only, so the parent must exist. A directory that is already there is
  // accepted with the permissions it has.
  if (!options.save_to_dir.empty() && ::mkdir(options.save_to_dir.c_str(), 0700) != 0 &&
      errno != EEXIST) {
    return detail::Fatal(fmt::format("Failed in creating directory {}: {}",
                                     Esc{options.save_to_dir}, std::strerror(errno)));
  }
  // The base comes before the log directory, which mkdir could not create without its parent. The
  // results are not looked at, as both normally exist already.
  if (options.debug_imap) {
    // The protocol log's directory, private like the daemon's.
    ::mkdir(cfg::Paths().base.c_str(), 0700);
    ::mkdir(cfg::Paths().log_dir.c_str(), 0700);
  }

  const auto start = std::chrono::steady_clock::now();
  IMAPRun run(*api, common, options, window);
  // Declared after the run, whose counter and total it reads, so it is also destroyed before it.
  Progress progress(Console::Get(), run.counter(), {.total = [&] { return run.seen_total(); }});
  for (const auto& a : *accounts) {
    if (common.stop.stop_requested()) break;
    run.RunAccount(a);
  }
  // The order matters: Finish settles the uploads so that their results are counted, Stop ends the
  // progress line, and only then is the summary printed from final numbers.
  run.Finish();
  progress.Stop();
  Console::Get().Print(Summary(run.counter().Snapshot(), std::chrono::steady_clock::now() - start));
  // A stopped run still prints its summary and is told apart by the status 130.
  return common.stop.stop_requested() ? 130 : 0;
}

}  // namespace korvid::importer
