/*
 * Runs the SMTP side of a mail archive: it screens each client, takes one message at a time and
 * queues the raw bytes unless they are already stored. A KorvidBackend shared by all connections
 * turns a client introduction into a KorvidSession, which holds its own copies of the settings and
 * connection state. The engine then drives that session through AUTH, MAIL, RCPT and DATA, and
 * flags set by the earlier hooks decide what the later ones allow. NewServer wires stores,
 * certificates and limits into the engine, and Run logs the TLS state before it binds and serves.
 */
#include "cmd/korvidd/smtp/server.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/korvidd/metrics/counters.h"
#include "cmd/korvidd/smtp/engine.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/sslcert/sslcert.h"
#include "corekit/sslcert/tls_policy.h"
#include "corekit/strings.h"
#include "corekit/timeutils/timeutils.h"
#include "internal/backends/stores.h"
#include "internal/parser/header_block.h"
#include "internal/parser/mime.h"
#include "internal/parser/parser.h"

namespace korvid::smtp {

namespace {

using logger::Esc;
using Clock = std::chrono::steady_clock;

// Sent when the settings cannot be read or the archiving decision fails; the variant below answers
// spool and store failures in Data.
constexpr std::string_view kInternalErrorText = "internal server error, please try again later";
constexpr std::string_view kRetryInternalText = "Internal server error, please try again later";

// Equal without revealing through timing where, or whether, the texts differ: both sides are
// reduced to digests of fixed length first, so not even the length leaks.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  // CRYPTO_memcmp returns 0 for equal buffers and takes the same time wherever the first
  // difference lies. sizeof(da) is the full digest size because da is an array here, not a
  // pointer.
  return CRYPTO_memcmp(da, db, sizeof(da)) == 0;
}

// Declared early because the session keeps a pointer to the backend while the backend creates
// sessions. Session methods that use the backend are therefore defined below both classes.
class KorvidBackend;

// One client introduction. The engine calls its hooks one at a time.
class KorvidSession final : public Session {
 public:
  KorvidSession(KorvidBackend* backend, ConnInfo conn, settings::Settings s, bool tls_available);
  ~KorvidSession() override;

  // An empty list means that there is no mechanism to offer, which is the case when smtpd_auth is
  // off.
  std::vector<std::string> AuthMechanisms() override;
  // Without a certificate nobody could reach TLS, so AUTH is taken in the clear; AuthPlain and
  // Mail still refuse such a session when the settings ask for a secure connection.
  bool InsecureAuthAllowed() const override {
    // False only when security is forced and a certificate exists. With force on and no
    // certificate the result is !(true && false), which is true, so AUTH reaches AuthPlain and
    // gets its refusal there.
    return !(settings_.smtpd_force_secure_conn && tls_available_);
  }
  HookResult AuthPlain(std::string_view identity, std::string_view username,
                       std::string_view password) override;
  HookResult Mail(std::string_view from, const MailOptions& options) override;
  HookResult Rcpt(std::string_view to) override;
  HookResult Data(Result<spool::Spool> message) override;
  // Nothing is undone here: a login belongs to the session rather than to one mail transaction, so
  // authenticated_ stays set and the client can send further messages without a new AUTH.
  void Reset() override {}
  void Logout() override {}

 private:
  template <typename... Args>
  void Log(logger::Level level, fmt::format_string<Args...> format, Args&&... args) {
    auto l = logger::Default();
    // Leaves before any formatting is done for a disabled level. The caller's arguments are
    // evaluated all the same, so costly ones still cost.
    if (!l->Enabled(level)) return;
    l->Log(level, fmt::format("[{}] {}", conn_.client_ip,
                              fmt::format(format, std::forward<Args>(args)...)));
  }
  // "[ip] <what> [INSECURE]" or "[ip] <what> TLSv1.3, <cipher>."
  void LogConnectionState(std::string_view what);

  // Records an SMTP event, adding the client address and the current message_id_ to what the
  // caller passes.
  void Event(std::string reply, std::string reason, std::string msg = {}, std::string huid = {});
  void CountRejected();
  HookResult RefuseInsecure();

  // Each of these records one outcome in the statistics and as an event, then returns the matching
  // reply. Every path through Data ends in exactly one of them, so a message is counted once.
  Reply OkReply(std::string huid);
  Reply DuplicateReply(HUID huid);
  Reply RejectInvalidReply(const std::string& text);
  Reply TooManyHeaderFieldsReply();
  Reply NoHostedDomainReply(const parser::EmailHeaders& h);
  Reply RetryReply(const std::string& text, const std::optional<Error>& error);
  Reply InternalErrorReply(const Error& error);

  // Not owned. Even the destructor uses it, so the backend has to outlive every session.
  KorvidBackend* backend_;
  // Const, so the TLS state is the one seen when the session began.
  const ConnInfo conn_;
  const settings::Settings settings_;
  const bool tls_available_;  // the server could offer STARTTLS when the session began
  const Clock::time_point start_;
  // Set by AuthPlain once the connection has passed the secure-connection rule, so Mail need not
  // test it again.
  bool checked_secure_conn_ = false;
  bool authenticated_ = false;
  std::uint64_t size_ = 0;
  HUID huid_;
  std::string subject_;
  // Empty until Data has parsed a header block; events logged before that carry no message ID.
  std::string message_id_;
};

class KorvidBackend final : public Backend {
 public:
  KorvidBackend(Stores stores, std::shared_ptr<sslcert::Manager> certs)
      : stores(std::move(stores)), certs(std::move(certs)) {}

  // Reads the settings afresh for each introduction and applies the whitelist before a session
  // exists. A refused client therefore never reaches the session counters. An error value here is
  // the reply the client gets instead of a session.
  std::expected<std::unique_ptr<Session>, Reply> NewSession(const ConnInfo& conn) override {
    auto settings = stores.settings();
    if (!settings) {
      logger::Error("[{}] failed in reading settings: {}", conn.client_ip, settings.error());
      LogEvent(conn.client_ip, "retry", "internal_server_error");
      return std::unexpected(Reply::Plain(std::string(kInternalErrorText)));
    }
    if (settings->smtpd_allowed_only && !stores.core->IsSMTPWhitelistIP(conn.client_ip)) {
      logger::Info("[{}] Rejected (not authorized).", conn.client_ip);
      stores.stats->IncreaseNumRejected(backends::StatsTime::NowUTC());
      LogEvent(conn.client_ip, "rejected", "not_authorized_mail_server");
      return std::unexpected(Reply::Plain("not authorized mail server"));
    }
    const bool tls_available = certs && certs->HasCertificate();
    // The settings are moved only now, after the whitelist test has read them; the session then
    // owns its copy.
    return std::make_unique<KorvidSession>(this, conn, std::move(*settings), tls_available);
  }

  // Builds a local event on each call, so concurrent sessions share nothing here except the event
  // store.
  void LogEvent(const std::string& ip, std::string reply, std::string reason, std::string msg = {},
                std::string huid = {}, std::string message_id = {}) {
    tables::SMTPEvent e;
    e.IP = ip;
    e.Reply = std::move(reply);
    e.Reason = std::move(reason);
    e.Msg = std::move(msg);
    e.HUID = std::move(huid);
    e.MessageID = std::move(message_id);
    stores.events->LogSMTPEvent(e);
  }

  // Both members are const because concurrent sessions read them without a lock.
  const Stores stores;
  const std::shared_ptr<sslcert::Manager> certs;
};

KorvidSession::KorvidSession(KorvidBackend* backend, ConnInfo conn, settings::Settings s,
                             bool tls_available)
    : backend_(backend),
      conn_(std::move(conn)),
      settings_(std::move(s)),
      tls_available_(tls_available),
      start_(Clock::now()) {
  // Paired with the destructor, so the number of started minus ended sessions is the number alive.
  // The counters pointer may be null and is tested at each use.
  if (backend_->stores.counters) backend_->stores.counters->SMTPSessionStarted();
}

KorvidSession::~KorvidSession() {
  if (backend_->stores.counters) backend_->stores.counters->SMTPSessionEnded();
}

// By-value strings let callers hand over temporaries without a copy; message_id_ is copied because
// later events of the session may need it.
void KorvidSession::Event(std::string reply, std::string reason, std::string msg,
                          std::string huid) {
  backend_->LogEvent(conn_.client_ip, std::move(reply), std::move(reason), std::move(msg),
                     std::move(huid), message_id_);
}

void KorvidSession::CountRejected() {
  backend_->stores.stats->IncreaseNumRejected(backends::StatsTime::NowUTC());
}

void KorvidSession::LogConnectionState(std::string_view what) {
  if (!conn_.tls) {
    Log(logger::Level::kInfo, "{} [INSECURE]", what);
  } else {
    Log(logger::Level::kInfo, "{} {}, {}.", what, conn_.tls_version, conn_.tls_cipher);
  }
}

HookResult KorvidSession::RefuseInsecure() {
  Log(logger::Level::kInfo, "Rejected (secure connection is required).");
  CountRejected();
  Event("rejected", "not_secure_smtp_connection");
  return Reply::Plain("secure smtp connection is required");
}

std::vector<std::string> KorvidSession::AuthMechanisms() {
  // A client may send AUTH although nothing was advertised, so AuthPlain tests the same setting
  // again.
  if (!settings_.smtpd_auth) return {};
  return {"PLAIN"};
}

HookResult KorvidSession::AuthPlain(std::string_view /*identity*/, std::string_view username,
                                    std::string_view password) {
  if (!settings_.smtpd_auth) return Reply{502, "5.7.0", "Authentication not supported"};
  // Empty credentials end here, before any comparison, so a blank user or password in the settings
  // cannot be matched by sending nothing. This path leaves no event and no count.
  if (username.empty() || password.empty()) return Reply::Plain("INVALID_CREDENTIALS");
  // Tested before the credentials are compared, so an insecure client learns nothing about whether
  // they were right.
  if (settings_.smtpd_force_secure_conn && !conn_.tls) return RefuseInsecure();
  checked_secure_conn_ = true;
  // Both comparisons always run, so the time taken does not tell which one failed.
  bool user_ok = ConstantTimeEquals(username, settings_.smtpd_user);
  bool pass_ok = ConstantTimeEquals(password, settings_.smtpd_password);
  // The single & evaluates both operands; && would skip the second, and the results are already
  // computed so that neither is skipped.
  if (!(user_ok & pass_ok)) {
    Log(logger::Level::kInfo, "Rejected (authentication failed as user {})", Esc{username});
    CountRejected();
    Event("rejected", "smtp_auth_failed");
    return Reply::Plain("smtp authentication failed");
  }
  authenticated_ = true;
  // The user name is client input, so control characters are escaped before it enters the log. For
  // user bob without TLS the line ends in "Authenticated as user `bob`. [INSECURE]".
  LogConnectionState(fmt::format("Authenticated as user `{}`.", logger::EscapeControl(username)));
  return std::nullopt;
}

HookResult KorvidSession::Mail(std::string_view /*from*/, const MailOptions& /*options*/) {
  // Mail is the gate for the whole transaction: with authentication on, nothing passes before
  // AuthPlain has succeeded in this same session.
  if (settings_.smtpd_auth && !authenticated_) {
    return Reply{502, "5.7.0", "Please authenticate first"};
  }
  // This matters for sessions without authentication, where AuthPlain never ran and the flag is
  // still false.
  if (!checked_secure_conn_ && settings_.smtpd_force_secure_conn && !conn_.tls) {
    return RefuseInsecure();
  }
  return std::nullopt;
}

// Accepts a recipient only when its local part is the configured archiving user name and its
// domain is one the core accepts for this client address. Returning std::nullopt means acceptance.
HookResult KorvidSession::Rcpt(std::string_view to_text) {
  std::string address(to_text);
  if (address.find('<') != std::string::npos && address.find('>') != std::string::npos) {
    auto parsed = emailutils::ParseNameAndAddress(address);
    if (!parsed || parsed->address.empty()) {
      Log(logger::Level::kWarn, "invalid email format in archiving address: {}", Esc{address});
      CountRejected();
      return Reply::Plain(fmt::format("invalid email format in archiving address: {}", address));
    }
    address = parsed->address;
    address = strings::Lower(address);
  }
  // Exactly one '@' is required. "archive" has none and is refused; "a@b@c" is refused because the
  // search from index 2 finds a second one at index 3.
  auto at = address.find('@');
  if (at == std::string::npos || address.find('@', at + 1) != std::string::npos) {
    Log(logger::Level::kWarn, "Invalid email address format: {}", Esc{address});
    CountRejected();
    return Reply::Plain(fmt::format("invalid email address format: {}", address));
  }
  std::string_view local = std::string_view(address).substr(0, at);
  if (local == settings_.archiving_username) {
    std::string domain = emailutils::ExtractDomainFromEmail(address);
    if (backend_->stores.core->IsArchivingDomain(domain, conn_.client_ip)) return std::nullopt;
    Log(logger::Level::kWarn, "Invalid archiving address: {}", Esc{address});
    Event("rejected", "wrong_archiving_address", address);
    return Reply::Plain(fmt::format("invalid archiving address: {}", domain));
  }
  Log(logger::Level::kWarn, "Invalid archiving address: {}", Esc{address});
  Event("rejected", "wrong_archiving_address", address);
  CountRejected();
  return Reply::Plain(fmt::format("invalid archiving address: {}", address));
}

// huid is moved into the event last, after the reply text has been formatted from it.
Reply KorvidSession::OkReply(std::string huid) {
  std::string text = fmt::format("saved as {}", huid);
  Log(logger::Level::kDebug, "OK ({}).", text);
  backend_->stores.stats->IncreaseNumQueued(backends::StatsTime::NowUTC());
  Event("accepted", "", "", std::move(huid));
  return Reply{250, "2.0.0", std::move(text)};
}

Reply KorvidSession::DuplicateReply(HUID huid) {
  // A failed update is only logged. The message is already held, and an error reply would make the
  // client send it again.
  if (auto st = backend_->stores.metadata->UpdateMessageLastSeen(huid, timeutils::UnixNow()); !st) {
    Log(logger::Level::kError, "failed in updating message last seen: huid={}, err={}",
        huid.String(), st.error());
  }
  Log(logger::Level::kInfo, "Discard (duplicate).");
  backend_->stores.stats->IncreaseNumDuplicated(backends::StatsTime::NowUTC());
  Event("discarded", "duplicate");
  // A 250 tells the sender that delivery is finished, so it drops its copy instead of retrying.
  return Reply{250, "2.0.0", "discard (duplicate message)"};
}

Reply KorvidSession::RejectInvalidReply(const std::string& text) {
  Log(logger::Level::kInfo, "Rejected ({})", text);
  CountRejected();
  Event("rejected", "parsing_failed", text);
  // A 5xx code is permanent: the client should not resend, since the same bytes would fail to
  // parse again.
  return Reply{554, "5.7.1", text};
}

Reply KorvidSession::TooManyHeaderFieldsReply() {
  Log(logger::Level::kInfo, "Rejected (more than {} header fields)", settings_.max_header_fields);
  CountRejected();
  Event("rejected", "too_many_header_fields",
        fmt::format("more than {} header fields", settings_.max_header_fields));
  return Reply{552, "5.3.4", "Too many header fields"};
}

Reply KorvidSession::NoHostedDomainReply(const parser::EmailHeaders& h) {
  // Counted at the message's own date (the current time when it has none).
  backends::StatsTime at;
  if (h.Date != parser::kZeroTime) at.unix_seconds = h.Date.time_since_epoch().count();
  backend_->stores.stats->IncreaseNumRejected(at);
  Event("rejected", "no_hosted_domain",
        fmt::format("From={}, To={}, Cc={}, Bcc={}, X-Envelope-To={}, Participants={}", h.FromEmail,
                    strings::Join(h.ToEmails, ","), strings::Join(h.CcEmails, ","),
                    strings::Join(h.BccEmails, ","), strings::Join(h.EnvelopeTos, ","),
                    strings::Join(h.Participants, ",")));
  return Reply{554, "5.7.1", "Message does not contain any allowed email address"};
}

// Answers failures that may pass. 451 is a temporary code, so the sending server keeps the message
// and tries again later. The event takes the error as its reason and the reply text as its
// message.
Reply KorvidSession::RetryReply(const std::string& text, const std::optional<Error>& error) {
  if (error) {
    Log(logger::Level::kInfo, "Retry ({}) Error: {}", text, *error);
  } else {
    Log(logger::Level::kInfo, "Retry ({})", text);
  }
  backend_->stores.stats->IncreaseNumRetry(backends::StatsTime::NowUTC());
  Event("retry", error ? error->message() : std::string(), text);
  return Reply{451, "4.7.1", text};
}

// The client sees only the fixed text; the error's own message goes into the event, where the
// reason stays a constant.
Reply KorvidSession::InternalErrorReply(const Error& error) {
  Log(logger::Level::kError, "Retry (internal server error)");
  backend_->stores.stats->IncreaseNumError(backends::StatsTime::NowUTC());
  Event("retry", "internal_server_error", error.message());
  return Reply{451, "4.7.1", std::string(kInternalErrorText)};
}

// Takes a received message from spool to queue. The steps run from cheap to costly: header block,
// parsing, archiving decision, duplicate checks, and the body is read only for the final enqueue.
HookResult KorvidSession::Data(Result<spool::Spool> message) {
  if (!message) {
    Log(logger::Level::kError,
        "failed in reading message from smtp session, asked client to try again (no defer "
        "message saved): {}",
        message.error());
    return RetryReply("Failed in reading message from smtp session", message.error());
  }
  // Refers into the by-value parameter, which lives until Data returns, so the body callback below
  // may capture it by reference.
  const spool::Spool& raw = *message;
  if (backend_->stores.counters) backend_->stores.counters->SMTPMessageReceived();

  // Only the header block is read into memory; the body stays in the spool.
  parser::ParseOptions options;
  options.DeleteOwnerHeader = true;
  // A negative setting becomes 0 first; cast directly to the unsigned size type, -1 would turn
  // into a huge limit.
  options.MaxHeaderFields =
      static_cast<std::size_t>(std::max<std::int64_t>(0, settings_.max_header_fields));
  // The field limit can be hit while the block is read or while it is parsed, and both cases give
  // the same 552 reply. Other errors differ: a read failure is temporary and asks for a retry, a
  // parse failure is permanent.
  auto prefix = parser::HeaderBlock(raw, options.MaxHeaderFields);
  if (!prefix && prefix.error().Is(parser::kTooManyHeaderFields)) {
    return TooManyHeaderFieldsReply();
  }
  if (!prefix) {
    Log(logger::Level::kError, "failed in reading spooled message: {}", prefix.error());
    return RetryReply(std::string(kRetryInternalText), prefix.error());
  }
  auto headers = parser::ParseJustHeaders(*prefix, options);
  if (!headers && headers.error().Is(parser::kTooManyHeaderFields)) {
    return TooManyHeaderFieldsReply();
  }
  if (!headers) {
    Log(logger::Level::kError, "Failed in parsing message (rejected): {}",
        Esc{headers.error().message()});
    return RejectInvalidReply("Invalid message format (is it RFC-compliant?)");
  }
  const parser::EmailHeaders& h = *headers;
  // Stored before the next decision so that the events of all later outcomes carry this message's
  // ID.
  subject_ = h.Subject;
  message_id_ = h.MessageID;

  const Stores& stores = backend_->stores;
  // Three outcomes: an error asks the client to retry, false rejects the message because no hosted
  // domain takes part, and true goes on to the duplicate checks.
  auto archive = stores.core->DoArchivingForMessage(h.ParticipantDomains, h.Participants);
  if (!archive) return InternalErrorReply(archive.error());
  if (!*archive) return NoHostedDomainReply(h);

  huid_ = h.HUID;
  size_ = raw.size();

  // A message may already be archived or may still wait in the queue, so both stores are asked. If
  // either cannot answer, the client is told to retry rather than risk a wrong decision.
  auto archived = stores.metadata->HasMessage(huid_);
  if (!archived) {
    Log(logger::Level::kError, "{}", archived.error());
    return RetryReply(std::string(kRetryInternalText), archived.error());
  }
  if (*archived) return DuplicateReply(huid_);

  auto queued = stores.queue->HasMessage(huid_);
  if (!queued) {
    Log(logger::Level::kError, "{}", queued.error());
    return RetryReply(std::string(kRetryInternalText), queued.error());
  }
  if (*queued) return DuplicateReply(huid_);

  // Streams the body from the spool in chunks. The result says whether the queue found the message
  // to be a duplicate after all, which covers two sessions that deliver the same message and both
  // pass the checks above.
  auto duplicate = stores.queue->EnqueueMessage(
      huid_, size_,
      [&raw](const backends::SMTPQueueBackend::BodySink& sink) { return raw.ForEachChunk(sink); });
  if (!duplicate) {
    Log(logger::Level::kError, "failed in enqueuing message:: {}", duplicate.error());
    return RetryReply(std::string(kRetryInternalText), duplicate.error());
  }
  if (*duplicate) return DuplicateReply(huid_);
  // Runs only for a newly queued message. The hook is optional, and calling an empty std::function
  // would throw.
  if (stores.on_enqueued) stores.on_enqueued();

  // Counted from the start of the session, so it includes time spent waiting for the client and,
  // for a second message, the time taken by the first.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  Log(logger::Level::kInfo,
      "Enqueued: From={}, Recipients={}, EnvelopeTos={}, MessageID={}, HUID={}, Size={}, "
      "Duration={}ms",
      Esc{h.FromEmail}, Esc{strings::Join(h.Recipients, ",")},
      Esc{strings::Join(h.EnvelopeTos, ",")}, Esc{h.MessageID}, huid_.String(), size_, ms);
  return OkReply(huid_.String());
}

}  // namespace

// Checks the stores, translates Config into engine options and builds the server without binding
// an address. The optional parts are certs, on_enqueued and counters; the rest is used by sessions
// without a null test.
Result<std::unique_ptr<SmtpServer>> NewServer(Config config,
                                              std::shared_ptr<sslcert::Manager> certs,
                                              Stores stores) {
  if (!stores.core || !stores.queue || !stores.metadata || !stores.events || !stores.stats ||
      !stores.settings) {
    return Fail("failed in creating smtp server: a store is not initialized");
  }
  // The constructor is private and open to this friend function only, so std::make_unique could
  // not call it.
  std::unique_ptr<SmtpServer> s(new SmtpServer());
  ServerOptions opts;
  opts.addr = config.BindAddr;
  opts.hostname = config.Hostname.empty() ? "localhost" : config.Hostname;
  if (certs) {
    // One context serves every handshake: its callbacks pick the current certificate. It is
    // made once the manager has a certificate, which an administrator may install at run time;
    // until then STARTTLS is not offered.
    struct Shared {
      std::mutex mu;  // guards ctx
      std::shared_ptr<SSL_CTX> ctx;
    };
    // Shared ownership keeps the mutex and context alive inside the callback after NewServer has
    // returned.
    auto shared = std::make_shared<Shared>();
    auto make = [certs]() -> Result<std::shared_ptr<SSL_CTX>> {
      std::vector<std::uint16_t> suites(std::begin(sslcert::kServerCipherSuites),
                                        std::end(sslcert::kServerCipherSuites));
      auto ctx = certs->TLSConfig(sslcert::kMinServerTLSVersion, suites);
      if (!ctx) return Fail(ctx.error().Wrap("failed in creating smtp tls config"));
      // release() hands the context over to the shared_ptr, which frees it with SSL_CTX_free once
      // the last user lets go.
      return std::shared_ptr<SSL_CTX>(ctx->release(), SSL_CTX_free);
    };
    // With a certificate present at start, a faulty TLS setup makes NewServer fail instead of
    // showing up at the first handshake.
    if (certs->HasCertificate()) {
      auto ctx = make();
      if (!ctx) return Fail(ctx.error());
      shared->ctx = std::move(*ctx);
    }
    // The lock covers both test and creation, so simultaneous calls build one context. A failed
    // attempt leaves ctx empty, and the next call tries again.
    opts.tls_context = [certs, shared, make]() -> std::shared_ptr<SSL_CTX> {
      std::lock_guard lock(shared->mu);
      if (!shared->ctx && certs->HasCertificate()) {
        auto ctx = make();
        if (!ctx) {
          logger::Error("[SMTP] {}", ctx.error());
          return nullptr;
        }
        shared->ctx = std::move(*ctx);
      }
      return shared->ctx;
    };
  }
  // Affects only the warning in Run; sessions take the rule from the settings they read
  // themselves.
  if (!certs || !certs->HasCertificate()) config.ForceSecureConn = false;
  // Whether AUTH may go without TLS is each session's decision, from the settings it read.
  opts.allow_insecure_auth = true;
  // The engine's own failures (accepting, TLS, cut-off transfers) go to the daemon's log.
  opts.error_log = [](std::string_view line) {
    logger::Error("[SMTP] {}", logger::EscapeControl(line));
  };
  opts.max_sessions = config.MaxSessions;
  opts.max_sessions_per_address = config.MaxSessionsPerAddress;
  opts.max_message_bytes = config.MaxMessageBytes;
  opts.spool_dir = config.SpoolDir;
  opts.spool_memory_limit = config.SpoolMemoryLimit;
  if (config.Debug && config.DebugLogWriter) {
    // The callback holds its own reference, so the logger lives as long as the trace can be
    // called.
    std::shared_ptr<logger::Logger> writer = config.DebugLogWriter;
    opts.trace = [writer](std::string_view line) {
      (void)writer->Write(fmt::format("smtp: {}\n", logger::EscapeControl(line)));
    };
  }
  // Copied after ForceSecureConn was settled above, so Run reports the adjusted value.
  s->config_ = config;
  // certs is empty after this move, which is why the backend below is given s->certs_. The
  // callbacks above captured their own copies.
  s->certs_ = std::move(certs);
  s->server_ = std::make_unique<Server>(
      std::move(opts), std::make_shared<KorvidBackend>(std::move(stores), s->certs_));
  return s;
}

// Defined here because the header only declares Server; destroying the unique_ptr needs the
// complete type.
SmtpServer::~SmtpServer() = default;

Status SmtpServer::Listen() { return server_->Listen(); }

std::uint16_t SmtpServer::Port() const { return server_->Port(); }

// Blocks in Serve until the server stops. A listen error is returned before the "Listening" line
// is logged, so that line means the address is bound.
Status SmtpServer::Run() {
  // An automatic certificate is tested first because it has a domain to report, while a fixed one
  // has file paths. The warning covers a null manager as well as one with neither kind.
  if (certs_ && certs_->IsAutocert()) {
    logger::Info(
        "[SMTP] TLS is enabled (cert was requested with builtin cert manager for domain: {}).",
        config_.CertDomain);
  } else if (certs_ && certs_->HasFixedCert()) {
    logger::Info("[SMTP] TLS is enabled (cert={}, key={}).", certs_->SSLCertFile(),
                 certs_->SSLKeyFile());
  } else {
    logger::Warn(
        "[SMTP] TLS is NOT enabled (cert/key files are missing or invalid), connection is "
        "insecure.");
  }
  if (auto st = server_->Listen(); !st) return st;
  logger::Info("[SMTP] Listening on {}.", config_.BindAddr);
  if (!config_.ForceSecureConn) logger::Warn("[SMTP] Insecure connection is allowed.");
  return server_->Serve();
}

Status SmtpServer::Shutdown() { return server_->Shutdown(); }

}  // namespace korvid::smtp
