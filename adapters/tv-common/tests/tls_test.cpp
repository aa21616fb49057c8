// Trust on first use against real TLS servers: certificates made by the openssl program (expired,
// for another name, issued by a CA), fingerprints checked against `openssl x509 -fingerprint`.

#include "lumora/tv/tls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <filesystem>
#include <string>
#include <thread>

#include "lumora/testing/process.hpp"

namespace lumora::tv::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::run;
using testing::TempDir;

struct Cert {
  std::string cert;
  std::string key;
  std::string fingerprint;  // as openssl prints it
};

// ASSERT_EQ works only in a function returning void. When it fails it leaves just this function,
// so the caller carries on with the test already marked as failed.
void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  ASSERT_EQ(run(args, {.quiet = true}).status, 0) << args[1];
}

std::string openssl_fingerprint(const std::string& cert) {
  auto out = run({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert}).out;
  auto eq = out.find('=');
  // A SHA-256 fingerprint is 32 bytes of two hex digits with 31 colons between them: 64 + 31 = 95
  // characters. Taking exactly that many leaves the line end off.
  return out.substr(eq + 1, 95);
}

// A P-256 key and a certificate request for `cn`, turned into a certificate by `x509 -req` with
// `sign` (self-signed with the key, or a CA's options) and `extra` options.
Cert make_cert(const TempDir& dir, const std::string& name, const std::string& cn,
               std::vector<std::string> sign = {}, std::vector<std::string> extra = {"-days", "2"}) {
  auto base = (dir.path() / name).string();
  Cert c{base + ".pem", base + ".key", ""};
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", c.key, "-out",
           base + ".csr", "-subj", "/CN=" + cn});
  std::vector<std::string> args{"x509", "-req", "-in", base + ".csr", "-out", c.cert};
  // Without signing options the certificate is signed with its own key.
  if (sign.empty()) sign = {"-signkey", c.key};
  args.insert(args.end(), sign.begin(), sign.end());
  args.insert(args.end(), extra.begin(), extra.end());
  openssl(args);
  c.fingerprint = openssl_fingerprint(c.cert);
  return c;
}

// An accepted certificate fills `seen` and a refused one fills `refusal`. If the handshake breaks
// before the certificate is checked, both stay empty.
struct Outcome {
  bool ok = false;
  std::optional<std::string> seen;
  std::optional<std::string> refusal;
};

// One TLS server that accepts a single connection with `cert`, limited to `version`, and one client
// handshake towards it with the trust-on-first-use configuration.
Outcome handshake(const Cert& cert, std::optional<std::string> expected, int version = TLS1_3_VERSION) {
  asio::io_context io;
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  server_ctx.use_certificate_chain_file(cert.cert);
  server_ctx.use_private_key_file(cert.key, asio::ssl::context::pem);
  // The client accepts nothing below TLS 1.2, so a limit of 1.2 leaves that version alone, and
  // with 1.3 both sides settle on the higher one.
  SSL_CTX_set_max_proto_version(server_ctx.native_handle(), version);
  // Port 0 lets the system choose a free port. The acceptor already listens once it is
  // constructed, so the client may connect before the thread reaches accept().
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread server([&] {
    asio::ssl::stream<tcp::socket> s(io, server_ctx);
    acceptor.accept(s.next_layer());
    boost::system::error_code ec;
    // A client that refuses the certificate makes this fail as well. The error goes into `ec`
    // because an exception leaving the thread would end the whole test program.
    s.handshake(asio::ssl::stream_base::server, ec);
    s.shutdown(ec);
  });

  auto config = tofu_client_config(std::move(expected));
  asio::ssl::stream<tcp::socket> client(io, *config.context);
  client.next_layer().connect(acceptor.local_endpoint());
  boost::system::error_code ec;
  client.handshake(asio::ssl::stream_base::client, ec);
  // The verification callback runs inside handshake(), so both results are settled by now.
  Outcome outcome{!ec, config.seen->get(), config.verifier->refusal()};
  if (!ec) {
    EXPECT_EQ(SSL_version(client.native_handle()), version);
  }
  // The server's shutdown() waits for the client's answer or for the connection to end. Joining
  // before this close could leave both sides waiting for each other.
  client.next_layer().close();
  server.join();
  return outcome;
}

class Tofu : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(Tofu, WithoutPinAnyCertificateIsAcceptedAndRecorded) {
  Cert ca = make_cert(dir, "ca", "Test CA");
  // Ordinary verification would turn these away: the client is given no CA, `-days -1` makes the
  // second already expired, and the third is for another name.
  const Cert certs[] = {
      make_cert(dir, "plain", "127.0.0.1"),
      make_cert(dir, "expired", "127.0.0.1", {}, {"-days", "-1"}),
      make_cert(dir, "other-name", "tv.example", {}, {"-days", "2"}),
      make_cert(dir, "issued", "127.0.0.1", {"-CA", ca.cert, "-CAkey", ca.key}),
  };
  for (const auto& cert : certs) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      auto outcome = handshake(cert, std::nullopt, version);
      EXPECT_TRUE(outcome.ok) << cert.cert;
      // Comparing with the openssl program's own output checks the colons and capital letters as
      // well as the digest.
      EXPECT_EQ(outcome.seen, cert.fingerprint) << cert.cert;
      EXPECT_FALSE(outcome.refusal);
    }
  }
}

TEST_F(Tofu, PinMatchesCaseInsensitively) {
  Cert cert = make_cert(dir, "tv", "tv");
  std::string lower = cert.fingerprint;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& pin : {cert.fingerprint, lower}) {
    auto outcome = handshake(cert, pin);
    EXPECT_TRUE(outcome.ok);
    // The recorded fingerprint keeps its capital letters even when the pin was given in lower
    // case.
    EXPECT_EQ(outcome.seen, cert.fingerprint);
  }
}

TEST_F(Tofu, ChangedOrMalformedPinRefusesWithBothFingerprints) {
  Cert cert = make_cert(dir, "tv", "tv");
  // It has the same name as `cert` but a new key, so only the fingerprint tells the two apart.
  Cert earlier = make_cert(dir, "earlier", "tv");
  std::string no_colons = cert.fingerprint;
  std::erase(no_colons, ':');
  struct Case {
    std::string pin;
    std::string shown;  // the expected text as the refusal shows it
  };
  // The first pin is well formed but belongs to the other certificate. The rest lack colons, start
  // with a blank, stop at 94 of 95 characters or hold two bytes. Nothing but letter case is evened
  // out, so `ab:cd` shows as `AB:CD` and the blank stays.
  const Case cases[] = {
      {earlier.fingerprint, earlier.fingerprint},
      {no_colons, no_colons},
      {" " + cert.fingerprint, " " + cert.fingerprint},
      {cert.fingerprint.substr(0, 94), cert.fingerprint.substr(0, 94)},
      {"ab:cd", "AB:CD"},
  };
  for (const auto& c : cases) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      auto outcome = handshake(cert, c.pin, version);
      EXPECT_FALSE(outcome.ok) << c.pin;
      // A refused fingerprint appears in the refusal text but must not be recorded as seen.
      EXPECT_FALSE(outcome.seen) << c.pin;
      EXPECT_EQ(outcome.refusal,
                "отпечаток сертификата ТВ изменился: ожидался " + c.shown + ", получен " + cert.fingerprint);
    }
  }
}

TEST(TofuVerifier, DebugShowsItsThreeFields) {
  // The constructor has already raised the letters, and `seen` is none because check() has not
  // run. Only the start is compared, since the OpenSSL version follows.
  TofuVerifier verifier(std::string("ab:01"));
  auto text = verifier.debug();
  EXPECT_TRUE(text.starts_with(R"(TofuVerifier(expected="AB:01", seen=none, provider="OpenSSL)")) << text;
}

}  // namespace
}  // namespace lumora::tv::tls
