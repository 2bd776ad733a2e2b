/*
 * Runs a throw-away Dovecot server for tests. Start builds everything under a new temporary
 * directory in a fixed order: accounts to run as, certificates, ports, empty user files,
 * configuration, and then the launch, which waits until the server greets. Users and master users
 * are added afterwards by appending lines to the files that the configuration names. Commands run
 * through doveadm get the same configuration file, so they act on this instance. Failures come
 * back as a Status or Result, and the destructor stops the server before removing the directory.
 */
#include "tests/support/dovecot.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace korvid::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr const char* kDoveadm = "/usr/bin/doveadm";

// Replaces the file's content. The stream is tested after close, because buffered text may reach
// the disk only then and a full disk would otherwise go unnoticed.
Status WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Fail("writing {}", path);
  return Ok();
}

// Separates a program that could not be run, whose error is passed on, from one that ran and
// exited non-zero, whose output goes into the message.
Status RunOk(const std::vector<std::string>& argv) {
  auto r = Run(argv);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) {
    return Fail("{} {} failed ({}): {}", argv[0], argv.size() > 1 ? argv[1] : "", r->exit_code,
                r->output);
  }
  return Ok();
}

// The greeting line of the IMAP listener once Dovecot's authentication process is ready (before
// that, Dovecot sends an interim line first).
bool ImapReady(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ready = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string got;
    char buf[512];
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // The greeting may arrive in pieces, so bytes are collected and the whole text is searched
    // again after each read. The 2000 ms limit applies to each wait, not to the loop as a whole.
    while (got.find("[CAPABILITY") == std::string::npos && ::poll(&p, 1, 2000) > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ready = got.find("[CAPABILITY") != std::string::npos;
  }
  ::close(fd);
  return ready;
}

}  // namespace

bool Dovecot::Installed() { return fs::exists(kDovecot) && fs::exists(kDoveadm); }

Result<std::unique_ptr<Dovecot>> Dovecot::Start() {
  if (!Installed()) return Fail("dovecot is not installed");
  // The constructor is private, so make_unique cannot be used. From here on an early return
  // destroys the object, which also cleans up what was made so far.
  std::unique_ptr<Dovecot> d(new Dovecot());
  std::string tmpl = (fs::temp_directory_path() / "korvid-dovecot-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the string then
  // holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp: {}", std::strerror(errno));
  d->dir_ = tmpl;
  std::error_code ec;
  // The login and mail processes run as another user when we are root: they must reach the
  // sockets and homes below.
  fs::permissions(d->dir_, fs::perms(0755), ec);
  for (const char* sub : {"run", "state", "home"}) {
    fs::create_directory(d->dir_ + "/" + sub, ec);
    fs::permissions(d->dir_ + "/" + sub, fs::perms(0755), ec);
  }

  std::string internal_user, internal_group;
  // Only root can switch to another account. Any other caller must use its own, whose ids also let
  // the later chown of the homes succeed.
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) return Fail("no user nobody to run Dovecot's processes as");
    // Copied at once, because the returned record lives in static storage that a later lookup may
    // overwrite.
    internal_user = pw->pw_name;
    d->mail_uid_ = pw->pw_uid;
    d->mail_gid_ = pw->pw_gid;
  } else {
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr) return Fail("the calling user has no name");
    internal_user = pw->pw_name;
    d->mail_uid_ = pw->pw_uid;
    d->mail_gid_ = ::getegid();
  }
  // The configuration below takes a group name, so an id without a group entry cannot be used.
  const group* gr = ::getgrgid(d->mail_gid_);
  if (gr == nullptr) return Fail("group {} has no name", d->mail_gid_);
  internal_group = gr->gr_name;

  // A certificate authority of this instance and the server's certificate signed by it.
  const std::string& t = d->dir_;
  d->ca_file_ = t + "/ca.crt";
  // The -nodes option leaves the key unencrypted, so that no command stops to ask for a
  // passphrase.
  if (auto st = RunOk({"openssl",
                       "req",
                       "-x509",
                       "-newkey",
                       "ec",
                       "-pkeyopt",
                       "ec_paramgen_curve:P-256",
                       "-nodes",
                       "-keyout",
                       t + "/ca.key",
                       "-out",
                       d->ca_file_,
                       "-days",
                       "2",
                       "-subj",
                       "/CN=Korvid Test Mail CA",
                       "-addext",
                       "basicConstraints=critical,CA:TRUE",
                       "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = RunOk({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", t + "/server.key", "-out",
                       t + "/server.csr", "-subj", "/CN=localhost"});
      !st) {
    return std::unexpected(st.error());
  }
  // The request above carries only a subject. The names a client compares with the host it dialled
  // are added from this file at signing.
  if (auto st = WriteText(t + "/server.ext",
                          "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                          "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = RunOk({"openssl", "x509", "-req", "-in", t + "/server.csr", "-CA", d->ca_file_,
                       "-CAkey", t + "/ca.key", "-CAcreateserial", "-out", t + "/server.crt",
                       "-days", "2", "-extfile", t + "/server.ext"});
      !st) {
    return std::unexpected(st.error());
  }

  // The set drops a port that is handed out twice, so the loop runs until four different ones are
  // found.
  std::set<std::uint16_t> ports;
  while (ports.size() < 4) {
    auto p = FreePort();
    if (!p) return std::unexpected(p.error());
    ports.insert(*p);
  }
  // A set iterates in ascending order, so the IMAP listener gets the lowest port and POP3S the
  // highest.
  auto it = ports.begin();
  d->imap_port_ = *it++;
  d->imaps_port_ = *it++;
  d->pop3_port_ = *it++;
  d->pop3s_port_ = *it++;

  d->users_file_ = t + "/users";
  d->masters_file_ = t + "/masters";
  // Both files exist, though empty, before the server starts, since its configuration refers to
  // them.
  if (auto st = WriteText(d->users_file_, ""); !st) return std::unexpected(st.error());
  if (auto st = WriteText(d->masters_file_, ""); !st) return std::unexpected(st.error());
  d->conf_ = t + "/dovecot.conf";
  // Doubled braces are fmt's escape for the literal braces of Dovecot's syntax; single ones are
  // the named arguments. The mail location is relative to the home directory, which comes from the
  // user's line in the users file.
  const std::string conf = fmt::format(
      R"(base_dir = {t}/run
state_dir = {t}/state
log_path = {t}/dovecot.log
protocols = imap pop3
listen = 127.0.0.1
ssl = yes
ssl_cert = <{t}/server.crt
ssl_key = <{t}/server.key
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
auth_verbose = yes
first_valid_uid = 1
default_internal_user = {user}
default_internal_group = {group}
default_login_user = {user}
mail_location = maildir:~/Maildir
auth_master_user_separator = *
passdb {{
  driver = passwd-file
  args = scheme=SHA512-CRYPT {t}/masters
  master = yes
}}
passdb {{
  driver = passwd-file
  args = scheme=SHA512-CRYPT {t}/users
}}
userdb {{
  driver = passwd-file
  args = {t}/users
}}
# Without its listener, the authentication process applies no penalty to an address after a
# failed login, which would otherwise delay every later login of the tests by up to 15 seconds.
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
service imap-login {{
  chroot =
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {imaps}
    ssl = yes
  }}
}}
service pop3-login {{
  chroot =
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {pop3}
  }}
  inet_listener pop3s {{
    address = 127.0.0.1
    port = {pop3s}
    ssl = yes
  }}
}}
)",
      fmt::arg("t", t), fmt::arg("user", internal_user), fmt::arg("group", internal_group),
      fmt::arg("imap", d->imap_port_), fmt::arg("imaps", d->imaps_port_),
      fmt::arg("pop3", d->pop3_port_), fmt::arg("pop3s", d->pop3s_port_));
  if (auto st = WriteText(d->conf_, conf); !st) return std::unexpected(st.error());
  if (auto st = d->Launch(); !st) return std::unexpected(st.error());
  return d;
}

// The -F option keeps Dovecot in the foreground, so the child started here is the server itself
// and can be watched and stopped directly.
Status Dovecot::Launch() {
  auto child = Child::Start({kDovecot, "-F", "-c", conf_}, dir_ + "/dovecot.out");
  if (!child) return std::unexpected(child.error());
  server_ = std::move(*child);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Looked at before each probe, so that a rejected configuration is reported at once with its
    // log instead of after the full 30 seconds.
    if (!server_.Running()) {
      return Fail("dovecot exited at start-up: {}", LogText());
    }
    if (ImapReady(imap_port_)) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  server_.Stop();
  return Fail("dovecot did not become ready within 30 seconds: {}", LogText());
}

// The server is stopped first, as it could otherwise still write into the directory being removed.
// The directory name is empty when Start failed before creating one.
Dovecot::~Dovecot() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void Dovecot::Stop() { server_.Stop(); }

// Returns the hash with its scheme prefix, ready to be a field of a user line. Trailing line ends
// are cut because they would split that line, and the prefix is checked so that other output is
// not stored as a hash.
Result<std::string> Dovecot::Hash(const std::string& password) {
  auto r = Run({kDoveadm, "-c", conf_, "pw", "-s", "SHA512-CRYPT", "-p", password});
  if (!r) return std::unexpected(r.error());
  std::string out = r->output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (r->exit_code != 0 || !out.starts_with("{SHA512-CRYPT}")) {
    return Fail("doveadm pw failed: {}", r->output);
  }
  return out;
}

Status Dovecot::AppendLine(const std::string& file, const std::string& line) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << line << '\n';
  out.close();
  if (!out) return Fail("writing {}", file);
  return Ok();
}

Status Dovecot::AddUser(const std::string& name, const std::string& password) {
  // A colon separates fields and a line end separates users in the passwd-file, while a slash
  // would nest the home directory.
  if (name.find_first_of(":\n/") != std::string::npos) return Fail("unusable user name {}", name);
  auto hash = Hash(password);
  if (!hash) return std::unexpected(hash.error());
  const std::string home = dir_ + "/home/" + name;
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return Fail("creating {}: {}", home, ec.message());
  // The mail processes run under this account and must be able to create the maildir inside the
  // home.
  if (::chown(home.c_str(), mail_uid_, mail_gid_) != 0) {
    return Fail("chown {}: {}", home, std::strerror(errno));
  }
  // Gives a line such as `alice:{SHA512-CRYPT}...:1000:1000::<dir>/home/alice::`, where the empty
  // fields are the comment, the shell and the extra settings.
  return AppendLine(users_file_,
                    fmt::format("{}:{}:{}:{}::{}::", name, *hash, mail_uid_, mail_gid_, home));
}

// A name and a hash are enough here: a master only supplies the password, while ids and home come
// from the user being opened.
Status Dovecot::AddMasterUser(const std::string& name, const std::string& password) {
  auto hash = Hash(password);
  if (!hash) return std::unexpected(hash.error());
  return AppendLine(masters_file_, fmt::format("{}:{}", name, *hash));
}

Status Dovecot::CreateMailbox(const std::string& user, const std::string& mailbox) {
  return RunOk({kDoveadm, "-c", conf_, "mailbox", "create", "-u", user, mailbox});
}

// Must match the home set in AddUser and the mail location in the configuration.
std::string Dovecot::maildir(const std::string& user) const {
  return dir_ + "/home/" + user + "/Maildir";
}

std::string Dovecot::LogText() const {
  std::ostringstream out;
  // The first file has the output of the launched process, the second what Dovecot logs once its
  // log path is in effect.
  for (const char* name : {"/dovecot.out", "/dovecot.log"}) {
    std::ifstream in(dir_ + name);
    // Empty files are skipped, because inserting a buffer that yields no characters sets the
    // output stream's fail bit and the next file's text would be lost.
    if (in && in.peek() != std::ifstream::traits_type::eof()) out << in.rdbuf();
  }
  return out.str();
}

}  // namespace korvid::testing
