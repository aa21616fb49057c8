// The test host program as a user runs it: flags in, the "signaling listening" line out, a clean
// stop on SIGTERM or SIGINT.

#include <gtest/gtest.h>
#include <signal.h>

#include "support.hpp"

namespace lumora::signaling {
namespace {
using namespace std::chrono_literals;
using test::curl;
using test::host;
using test::wait_listening;
using testing::Process;
using testing::run;
using testing::TempDir;

TEST(HostProgram, ServesCertificateFilesAndAFolderAndStopsOnSignal) {
  TempDir dir;
  ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", (dir.path() / "key.pem").string(), "-out", (dir.path() / "cert.pem").string(),
                 "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2"},
                {.quiet = true})
                .status,
            0);
  // openssl computes the fingerprint independently of the host program. Its output is one line,
  // "sha256 Fingerprint=" and the value, which is why the comparison below adds that prefix and a
  // newline.
  auto openssl_fingerprint =
      run({"openssl", "x509", "-in", (dir.path() / "cert.pem").string(), "-noout", "-fingerprint", "-sha256"})
          .out;
  test::write_file(dir.path() / "web" / "index.html", "receiver page");
  test::write_file(dir.path() / "jwt.secret", "not on the command line");

  // Each signal ends its server, so each gets a new one on the same files.
  for (int signal : {SIGTERM, SIGINT}) {
    // Port 0 lets the system choose; the real port is taken from the listening line.
    auto server =
        host({"--bind", "127.0.0.1:0", "--tls-cert", (dir.path() / "cert.pem").string(), "--tls-key",
              (dir.path() / "key.pem").string(), "--static", (dir.path() / "web").string(),
              "--jwt-secret-file", (dir.path() / "jwt.secret").string()});
    auto listening = wait_listening(server);
    ASSERT_TRUE(listening);
    EXPECT_EQ(listening->tls, "true");
    EXPECT_EQ("sha256 Fingerprint=" + listening->fingerprint + "\n", openssl_fingerprint);
    auto page = curl({"--cacert", (dir.path() / "cert.pem").string(), "https://" + listening->addr + "/"});
    EXPECT_EQ(page.body, "receiver page");

    kill(server.pid(), signal);
    // Status 0 means the signal was handled: its default action would kill the process instead of
    // letting it exit normally.
    EXPECT_EQ(server.wait_for(5s), 0);
  }
}

TEST(HostProgram, PlainSelfSignedAndFailures) {
  {
    // TLS is on here without any certificate file, just from the host names.
    auto server = host({"--tls-host", "localhost", "--tls-host", "127.0.0.1"});
    auto listening = wait_listening(server);
    ASSERT_TRUE(listening);
    EXPECT_EQ(listening->tls, "true");
    // A SHA-256 digest has 32 bytes: 64 hex digits and 31 colons make 95 characters.
    EXPECT_EQ(listening->fingerprint.size(), 95u);
    EXPECT_EQ(listening->addr.rfind("127.0.0.1:", 0), 0u);
  }
  {
    auto server = host({});
    auto listening = wait_listening(server);
    ASSERT_TRUE(listening);
    EXPECT_EQ(listening->tls, "false");
    EXPECT_EQ(listening->fingerprint, "-");
    EXPECT_EQ(curl({"http://" + listening->addr + "/healthz"}).body, "ok");
    kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait_for(5s), 0);
  }
  struct Case {
    std::vector<std::string> flags;
    int status;
  };
  // Status 2 stands for flags that are refused as given: a port above 65535, a certificate without
  // its key, a secret on the command line. Status 1 is for an acceptable set of flags whose files
  // cannot be loaded.
  for (const auto& c : std::vector<Case>{
           {{"--bind", "nowhere"}, 2},
           {{"--bind", "127.0.0.1:70000"}, 2},
           {{"--tls-cert", "/nonexistent/cert.pem"}, 2},
           {{"--jwt-secret", "inline"}, 2},
           {{"--tls-cert", "/nonexistent/cert.pem", "--tls-key", "/nonexistent/key.pem"}, 1},
       }) {
    auto flags = c.flags;
    // The program goes into a copy, so `c.flags.front()` still names the flag when a case fails.
    flags.insert(flags.begin(), LUMORA_SIGNALING_HOST);
    EXPECT_EQ(run(flags, {.quiet = true}, 10s).status, c.status) << c.flags.front();
  }
}

}  // namespace
}  // namespace lumora::signaling
