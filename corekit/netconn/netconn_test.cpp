/*
 * Checks, against a real openssl s_server on the loopback address, which server names StartTLS
 * accepts for one certificate. The test makes a short-lived self-signed certificate, starts the
 * server with it and waits until a connection succeeds. It then runs a table of names, each over a
 * connection of its own.
 */
#include "corekit/netconn/netconn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/support/process.h"

namespace korvid::netconn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The certificate must name the server as the caller knows it: by DNS name, or by IP address
// when the caller connects to an address.
TEST(NetconnTest, CertificateMustNameTheServer) {
  std::string dir = (fs::temp_directory_path() / "korvid-netconn-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  auto made = testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                            "subjectAltName=DNS:mail.example.org,DNS:*.example.net"});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->output : made.error().message());
  auto port = testing::FreePort();
  ASSERT_TRUE(port);
  auto server =
      testing::Child::Start({"openssl", "s_server", "-quiet", "-accept",
                             "127.0.0.1:" + std::to_string(*port), "-cert", cert, "-key", key},
                            dir + "/server.out");
  ASSERT_TRUE(server);
  std::unique_ptr<Conn> probe;
  for (int i = 0; i < 100 && !probe; ++i) {
    auto c = Dial("127.0.0.1", *port, 1s);
    if (c)
      probe = std::move(*c);
    else
      std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(probe) << "openssl s_server did not start";
  // s_server serves one connection at a time, so an open probe would keep the first handshake
  // below waiting.
  probe.reset();

  const struct {
    std::string name;
    bool verify;
    bool ok;
  } cases[] = {
      {"mail.example.org", true, true},
      {"imap.example.net", true, true},
      {"a.b.example.net", true, false},  // a wildcard covers one label
      {"other.example.org", true, false},
      {"127.0.0.1", true, false},  // only in the subject's common name, which is not an address
      {"127.0.0.1", false, true},
  };
  for (const auto& c : cases) {
    auto conn = Dial("127.0.0.1", *port, 5s);
    ASSERT_TRUE(conn) << conn.error().message();
    // A self-signed certificate is its own root, so with it as ca_file the chain holds and the
    // name alone decides the outcome.
    auto st = (*conn)->StartTLS({.server_name = c.name, .verify = c.verify, .ca_file = cert});
    EXPECT_EQ(st.has_value(), c.ok) << c.name << (st ? "" : ": " + st.error().message());
  }
  server->Stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvid::netconn
