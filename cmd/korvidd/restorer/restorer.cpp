/*
 * Moves queued messages from the archive into IMAP mailboxes with one loop thread and a worker
 * pool. Loop asks the queue for requesters, claims each in in_progress_ and submits
 * RestoreRequester; Finished then releases the claim, sets a retry time if needed and wakes the
 * loop. RestoreRequester signs in once and works through the rows in batches, marking a row before
 * its APPEND and settling it afterwards. That order lets a later run recognise a message which was
 * sent but not settled.
 */
#include "cmd/korvidd/restorer/restorer.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "corekit/logger/logger.h"
#include "corekit/workers/worker_pool.h"
#include "internal/backends/core.h"
#include "internal/backends/restore_queue.h"
#include "internal/encomp/encomp.h"
#include "internal/imapc/imapc.h"
#include "internal/parser/parser.h"
#include "internal/rebuild/rebuild.h"
#include "internal/types/ids.h"

namespace korvid::restorer {

namespace {

using logger::Esc;
using Clock = std::chrono::steady_clock;

// Requesters named in one GetRequesters call at most (the store's bound on a list).
constexpr std::size_t kMaxExcluded = 400;

// IMAP wants CR LF line ends; a message kept with bare LF (imported from files) gets them.
std::string WithCRLF(std::string message) {
  // Counts the bare line feeds first, so a message without them is returned unchanged and the
  // other case reserves the exact size. "a\nb\r\n" has one: 5 bytes become the 6 of "a\r\nb\r\n".
  std::size_t bare = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) ++bare;
  }
  if (bare == 0) return message;
  std::string out;
  out.reserve(message.size() + bare);
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += message[i];
  }
  return out;
}

// A value IMAP can carry as a quoted search string.
bool Quotable(std::string_view text) {
  // Quotes and backslashes would need escaping inside a quoted string, and control or non-ASCII
  // bytes do not fit one. An empty value is refused too, so a message without a Message-ID is
  // searched by size alone.
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  });
}

// One requester's signed-in connection, and what it learnt of the mailbox.
struct MailboxConn {
  imapc::Conn& conn;
  const std::string& mailbox;
};

// Whether the mailbox already holds exactly `message`: candidates of its size (and Message-ID,
// when it has a usable one) are fetched and compared byte for byte.
Result<bool> AlreadyInMailbox(MailboxConn& s, std::string_view message,
                              std::string_view message_id) {
  // EXAMINE opens the mailbox read-only, so looking for a copy changes no flags.
  if (auto opened = s.conn.Examine(s.mailbox); !opened) return Fail(opened.error());
  // LARGER and SMALLER are both strict, so the two bounds leave one size: 1000 bytes gives LARGER
  // 999 SMALLER 1001.
  std::string criteria =
      fmt::format("LARGER {} SMALLER {}", message.size() - 1, message.size() + 1);
  if (Quotable(message_id)) criteria += fmt::format(" HEADER Message-ID \"{}\"", message_id);
  auto uids = s.conn.UidSearch(criteria);
  if (!uids) return Fail(uids.error());
  // The newest few are where an interrupted restore left its message.
  constexpr std::size_t kMaxCandidates = 20;
  // Takes the tail of the result: of 35 matches the last 20, from index 15 on; of 3 matches all 3.
  std::vector<std::uint32_t> candidates(
      uids->end() - static_cast<std::ptrdiff_t>(std::min(uids->size(), kMaxCandidates)),
      uids->end());
  if (candidates.empty()) return false;
  auto fetched = s.conn.UidFetch(candidates);
  if (!fetched) return Fail(fetched.error());
  // Size and Message-ID only narrow the search; equal bytes decide.
  return std::ranges::any_of(*fetched, [&](const auto& f) { return f.body == message; });
}

}  // namespace

Result<std::unique_ptr<Restorer>> Restorer::New(Options options, Deps deps) {
  if (!deps.queue || !deps.core || !deps.archive) return Fail("restorer needs its stores");
  // RestoreRequester reads an empty batch as "nothing left", so a limit of zero cannot be allowed
  // through.
  if (options.batch == 0) options.batch = 50;
  return std::unique_ptr<Restorer>(new Restorer(std::move(options), deps));
}

// hardware_concurrency may return 0 when the count is unknown; the max keeps at least one worker.
Restorer::Restorer(Options options, Deps deps)
    : options_(std::move(options)),
      deps_(deps),
      size_(options_.workers > 0 ? options_.workers
                                 : std::max(1u, std::thread::hardware_concurrency())) {}

Restorer::~Restorer() { Stop(); }

// A second call while the loop exists does nothing. The pool is made before the thread because
// Loop uses pool_ from the start, without taking start_mu_.
void Restorer::Start() {
  std::lock_guard lock(start_mu_);
  if (loop_.joinable()) return;
  pool_ = std::make_unique<workers::WorkerPool>(size_, 0, "korvid-restore");
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

// The order matters: the loop is joined first, so nobody submits to or reads pool_ while it is
// stopped and destroyed. The workers hold copies of the same stop token, so request_stop reaches
// them as well. Claims and retry times are cleared last, when no worker is left to change them,
// and a later Start begins with none.
void Restorer::Stop() {
  std::lock_guard lock(start_mu_);
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
  pool_->Stop();
  pool_.reset();
  loop_ = std::jthread();
  std::lock_guard state(mu_);
  in_progress_.clear();
  retry_at_.clear();
}

// The flag is set under the lock and stays set, so a call made while the loop is busy cuts its
// next Sleep short instead of being lost.
void Restorer::Notify() {
  {
    std::lock_guard lock(wake_mu_);
    wake_ = true;
  }
  wake_cv_.notify_all();
}

// Returns on a notification, a stop request or after d, whichever comes first. Clearing the flag
// merges several notifications into one wake-up.
void Restorer::Sleep(std::stop_token stop, std::chrono::milliseconds d) {
  std::unique_lock lock(wake_mu_);
  wake_cv_.wait_for(lock, stop, d, [&] { return wake_; });
  wake_ = false;
}

// Each round takes a snapshot of the claims under mu_, queries the queue without the lock, and
// takes the lock again to claim each requester.
void Restorer::Loop(std::stop_token stop) {
  workers::NameThread("korvid-restoreq");
  while (!stop.stop_requested()) {
    std::vector<std::string> excluded;
    std::size_t free = 0;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      // A requester whose delay has passed leaves the map here, which makes it eligible again.
      std::erase_if(retry_at_, [&](const auto& r) { return r.second <= now; });
      excluded.assign(in_progress_.begin(), in_progress_.end());
      // The store takes a bounded list; requesters waiting for a retry beyond it are skipped
      // below instead.
      for (const auto& [requester, at] : retry_at_) {
        // Requesters in progress go in first. With 10 of them and 500 waiting, 390 waiting ones
        // fit and the other 110 are caught by the check before submitting.
        if (excluded.size() >= kMaxExcluded) break;
        excluded.push_back(requester);
      }
      // Asks for no more requesters than there are idle workers: size 4 with 3 in progress gives
      // 1. The min keeps the unsigned subtraction from wrapping.
      free = size_ - std::min(size_, in_progress_.size());
    }
    if (free == 0) {
      Sleep(stop, options_.idle_sleep);  // a worker that finishes wakes the loop
      continue;
    }
    auto requesters = deps_.queue->GetRequesters(excluded, static_cast<std::int64_t>(free));
    if (!requesters) {
      logger::Error("[RESTORE] Failed in querying restore requesters: {}", requesters.error());
      Sleep(stop, options_.idle_sleep);
      continue;
    }
    if (requesters->empty()) {
      logger::Debug("[RESTORE] Queue is empty. Sleep {}s.",
                    std::chrono::duration_cast<std::chrono::seconds>(options_.idle_sleep).count());
      Sleep(stop, options_.idle_sleep);
      continue;
    }
    for (const std::string& requester : *requesters) {
      if (stop.stop_requested() || pool_->Stopped()) break;
      {
        std::lock_guard lock(mu_);
        // The claim is made before Submit, because a fast worker may reach Finished, which erases
        // it, before Submit returns. A failed insert means the requester is already with a worker.
        if (retry_at_.contains(requester) || !in_progress_.insert(requester).second) continue;
      }
      logger::Debug("Pool|Restore: Submitting: {}, Running: {}, Waiting: {}", Esc{requester},
                    pool_->Running(), 0);
      // The requester and the stop token are captured by copy, since the task may outlive this
      // round's list.
      const bool handed = pool_->Submit(
          [this, stop, requester] { Finished(requester, RestoreRequester(stop, requester)); });
      // A refused task will not reach Finished, so the claim is released here; otherwise the
      // requester would stay excluded.
      if (!handed) {
        std::lock_guard lock(mu_);
        in_progress_.erase(requester);
      }
    }
  }
}

// Releases the claim and sets the retry time under one lock, so the loop cannot see the requester
// as free in between. Only kRetry sets a delay.
void Restorer::Finished(const std::string& requester, End end) {
  {
    std::lock_guard lock(mu_);
    in_progress_.erase(requester);
    if (end == End::kRetry) retry_at_[requester] = Clock::now() + options_.retry_delay;
  }
  Notify();
}

// Obtains password, server settings and connection in turn, then loops over the rows. Failures
// that another try may cure return kRetry and leave the rows pending; a missing, unreadable or
// refused password goes through fail_all.
Restorer::End Restorer::RestoreRequester(std::stop_token stop, const std::string& requester) {
  auto sealed = deps_.queue->GetRequesterPassword(requester);
  if (!sealed) {
    logger::Error("[RESTORE] failed in getting requester password: {}", sealed.error());
    return End::kRetry;
  }
  // Settles all of the requester's rows with one error. If the store cannot record that, the rows
  // are still pending, hence kRetry.
  auto fail_all = [&](std::string_view error) {
    if (auto s = deps_.queue->FailRequester(requester, error); !s) {
      logger::Error("[SQL] failed in marking messages as failed to restore: requester={}, error={}",
                    Esc{requester}, s.error());
      return End::kRetry;
    }
    return End::kDone;
  };
  if (!*sealed) {
    // Only an older daemon queued rows without a password; nothing can sign in for them.
    logger::Warn("[RESTORE] no stored password: requester={}", Esc{requester});
    return fail_all("failed in getting requester password: none stored");
  }
  auto password = encomp::Decrypt(options_.secret_key, **sealed);
  if (!password) {
    logger::Error("[RESTORE] failed in decrypting requester password: {}", password.error());
    return fail_all(fmt::format("failed in decrypting requester password: {}", password.error()));
  }
  // Read anew on each run, so corrected server settings take effect at the next retry without a
  // restart.
  auto auth = deps_.core->GetUserAuthConfig();
  if (!auth || auth->IMAPServer.empty()) {
    logger::Error("[RESTORE] failed in getting imap config: requester={}, err={}", Esc{requester},
                  auth ? Error("no IMAP server configured") : auth.error());
    return End::kRetry;
  }
  imapc::Config config;
  config.Host = auth->IMAPServer;
  config.Port = static_cast<std::uint16_t>(auth->IMAPPort);
  config.UseTLS = auth->IMAPUseTLS;
  config.UseSSL = auth->IMAPUseSSL;
  config.VerifyCert = !auth->IMAPNotVerifyCert;
  // A negative timeout from the settings is raised to 0.
  config.Timeout = std::chrono::seconds(std::max<std::int64_t>(auth->IMAPTimeout, 0));
  config.Username = requester;
  config.Password = std::move(*password);
  config.Debug = options_.debug_imap;
  config.LogPath = options_.imap_log;
  config.CAFile = options_.ca_file;
  imapc::Conn conn(std::move(config));
  if (auto s = conn.ConnectWithoutClosing(); !s) {
    logger::Error("[RESTORE] failed in connecting imap: requester={}, err={}", Esc{requester},
                  s.error());
    // Only refused credentials are final; other connection errors leave rows and password for the
    // next try.
    if (s.error().Is(imapc::kInvalidCredentials)) return fail_all(imapc::kInvalidCredentials);
    return End::kRetry;
  }
  MailboxConn session{conn, options_.mailbox};
  // Once connected, every return goes through this so that the session is closed.
  auto leave = [&](End end) {
    conn.Disconnect();
    return end;
  };

  // Settled rows are no longer pending, so the same query moves forward by itself: 120 rows at a
  // batch of 50 come as 50, 50, 20 and then an empty list, which ends the loop.
  for (;;) {
    if (stop.stop_requested()) return leave(End::kStopped);
    auto rows =
        deps_.queue->QueryPendingMessages(requester, static_cast<std::int64_t>(options_.batch));
    if (!rows) return leave(End::kRetry);  // logged by the store; the password stays
    if (rows->empty()) {
      // Covers a requester found with no pending row whose password is still stored. A failure is
      // only logged, as there is no message left to restore.
      if (auto s = deps_.queue->DeleteIdlePassword(requester); !s) {
        logger::Error("[RESTORE] Failed in removing requester password: {}, {}", Esc{requester},
                      s.error());
      }
      return leave(End::kDone);
    }
    for (const auto& row : *rows) {
      if (stop.stop_requested()) return leave(End::kStopped);
      // The row's error, or empty when the message is in the mailbox.
      std::string error;
      bool lost = false;  // the connection is gone: the row stays pending
      const auto [huid, valid] = StringToHUID(row.HUIDStr);
      std::optional<std::string> message;
      parser::EmailHeaders headers;
      if (!valid) {
        error = "INVALID_HUID";
      } else if (auto rebuilt = deps_.archive->Message(huid); !rebuilt) {
        error = rebuilt.error().message();
      } else {
        // Converted before the comparison as well as the APPEND: an earlier copy was sent with
        // CRLF, so the bare LF form would not match it.
        message = WithCRLF(std::move(*rebuilt));
        if (auto s = parser::ParseJustHeaders(*message, {}, &headers); !s) {
          error = s.error().message();
        }
      }
      if (error.empty()) {
        bool present = false;
        // The row's error field doubles as the marker for a started APPEND.
        if (row.Error == backends::kAppendStarted) {
          // An earlier APPEND of this row may have reached the mailbox.
          auto found = AlreadyInMailbox(session, *message, headers.MessageID);
          // If the connection failed during the search the row stays pending with its marker. Any
          // other search error counts as "not found", so the message is appended, at the risk of a
          // second copy rather than none.
          if (!found && found.error().Is(imapc::kErrorConnection)) return leave(End::kRetry);
          if (!found) {
            logger::Warn("[RESTORE] failed in looking for an earlier copy: requester={}, {}: {}",
                         Esc{requester}, row.HUIDStr, found.error());
          }
          present = found && *found;
        } else if (auto s = deps_.queue->MarkAppendStarted(row.ID); !s) {
          return leave(End::kRetry);  // logged by the store; nothing was sent
        }
        if (!present) {
          auto s = conn.CMDAppend(options_.mailbox, {}, headers.Date, *message);
          if (!s) {
            logger::Error("[RESTORE] failed in appending message: requester={}, {}: {}",
                          Esc{requester}, row.HUIDStr, s.error());
            // After a lost connection it is unknown whether the server took the message. Leaving
            // before FinishMessage keeps the row pending and marked, so the next run checks the
            // mailbox.
            lost = s.error().Is(imapc::kErrorConnection);
            error = s.error().message();
          }
        }
      }
      if (lost) return leave(End::kRetry);
      // An empty error settles the row as restored, any other text marks it as failed. If this
      // call fails after a successful APPEND, the marker is still there for the next run.
      auto done = deps_.queue->FinishMessage(row.ID, requester, error);
      if (!done) {
        if (error.empty()) {
          logger::Error("[RESTORE] Failed in dequeuing restored messages: {}", done.error());
        } else {
          logger::Error(
              "[SQL] failed in marking message as failed to restore: requester={}, id={}, "
              "error={}",
              Esc{requester}, row.ID, done.error());
        }
        return leave(End::kRetry);
      }
      if (error.empty()) logger::Info("[RESTORE] Restored: {}, {}", Esc{requester}, row.HUIDStr);
    }
  }
}

}  // namespace korvid::restorer
