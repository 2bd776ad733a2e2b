/*
 * Runs AuthAndQuit against a real HTTPS server, a Python script started afresh for the test on a
 * port the system picks. The fixture makes a certificate, starts the script and learns the port
 * from its output; the test then walks a table of configurations and compares each outcome as
 * text. The server's certificate doubles as the CA file, so verification is exercised and not
 * switched off.
 */
#include "internal/activesync/activesync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/require.h"

namespace korvid::activesync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Absolute, because the existence check in SetUp does no PATH search.
constexpr char kPython[] = "/usr/bin/python3";

// An HTTPS peer that plays the ActiveSync service: OPTIONS only (other methods get 501),
// Basic authentication of one user, and two paths that answer with a fixed status.
constexpr char kServer[] = R"(import base64, http.server, ssl, sys
cert, key, user, password = sys.argv[1:5]
want = 'Basic ' + base64.b64encode((user + ':' + password).encode()).decode()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_OPTIONS(self):
        if self.path == '/broken':
            self.send_response(500)
        elif self.path == '/teapot':
            self.send_response(418, "I'm a teapot")
        elif self.headers.get('Authorization') != want:
            self.send_response(401)
        else:
            self.send_response(200)
            self.send_header('MS-ASProtocolVersions', '14.1')
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

const std::string kUser = "alice@example.org";
const std::string kPassword = "p\xC3\xA4ss:word";  // 8-bit, and a colon after the first one

// Owns a temporary directory with the key, certificate, script and server output, plus the server
// process. The port is known only once SetUp has succeeded.
class ActiveSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVID_REQUIRE(fs::exists(kPython), "python3", "scripts/install-deps installs it");
    std::string tmpl = (fs::temp_directory_path() / "korvid-activesync-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so it needs a writable string. dir_ is set only after
    // success, which lets TearDown tell whether there is a directory to remove.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    cert_ = dir_ + "/cert.pem";
    auto made = testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir_ + "/key.pem",
                              "-out", cert_, "-days", "2", "-subj", "/CN=localhost", "-addext",
                              "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->output : made.error().message());
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python opens it.
    std::ofstream(dir_ + "/server.py") << kServer;
    auto child = testing::Child::Start(
        {kPython, dir_ + "/server.py", cert_, dir_ + "/key.pem", kUser, kPassword},
        dir_ + "/server.out");
    ASSERT_TRUE(child) << child.error().message();
    server_ = std::move(*child);
    // Up to 100 tries 100 ms apart give the server about 10 seconds. It prints its port only after
    // the socket is listening, so a port read here can be connected to.
    for (int i = 0; i < 100 && port_.empty(); ++i) {
      std::ifstream in(dir_ + "/server.out");
      std::getline(in, port_);
      if (!in) port_.clear();
      if (port_.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(port_.empty()) << "the HTTPS peer did not start";
  }
  void TearDown() override {
    // Runs even when SetUp failed part way, hence the check for an empty dir_. The error_code
    // overload keeps a failed removal from throwing.
    server_.Stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }

  std::string dir_, cert_, port_;
  testing::Child server_;
};

TEST_F(ActiveSyncTest, StatusesMapToAnswers) {
  auto closed = testing::FreePort();
  ASSERT_TRUE(closed);
  struct Case {
    std::string name;
    Config config;
    std::string want;
  };
  // /broken and /teapot answer before the server looks at the credentials, so those cases test the
  // status alone. The unknown-certificate case differs from the accepted one only in its empty
  // CAFile. The plain HTTP case expects the scheme error, which shows that it is refused before
  // connecting.
  const std::vector<Case> cases = {
      {"accepted", {Url("/Microsoft-Server-ActiveSync"), kUser, kPassword, cert_}, "true"},
      {"name checked as localhost",
       {"https://localhost:" + port_ + "/Microsoft-Server-ActiveSync", kUser, kPassword, cert_},
       "true"},
      {"wrong password",
       {Url("/Microsoft-Server-ActiveSync"), kUser, "wrong", cert_},
       "INVALID_CREDENTIALS"},
      {"server error", {Url("/broken"), kUser, kPassword, cert_}, "ERROR_CONNECTION"},
      {"other status", {Url("/teapot"), kUser, kPassword, cert_}, "418 I'm a teapot"},
      {"certificate unknown to the system's store",
       {Url("/Microsoft-Server-ActiveSync"), kUser, kPassword, ""},
       "ERROR_CONNECTION"},
      {"stopped server",
       {"https://127.0.0.1:" + std::to_string(*closed) + "/", kUser, kPassword, cert_},
       "ERROR_CONNECTION"},
      {"plain HTTP refused",
       {"http://127.0.0.1:" + port_ + "/", kUser, kPassword, cert_},
       "the ActiveSync endpoint must be an https:// URL"},
  };
  for (const auto& c : cases) {
    Config cfg = c.config;
    cfg.Timeout = 10s;
    auto r = AuthAndQuit(cfg);
    // Folds both outcomes into one string: the value as "true" or "false", an error as its
    // message.
    EXPECT_EQ(r ? (*r ? "true" : "false") : r.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvid::activesync
