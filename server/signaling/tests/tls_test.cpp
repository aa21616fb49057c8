#include "lumora/signaling/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <regex>

#include "lumora/testing/process.hpp"
#include "support.hpp"

namespace lumora::signaling {
namespace {
namespace asio = boost::asio;
using testing::run;
using testing::TempDir;

// Runs openssl on a certificate PEM and returns its output.
std::string openssl_x509(const std::string& cert_pem, std::vector<std::string> args) {
  TempDir dir;
  test::write_file(dir.path() / "cert.pem", cert_pem);
  std::vector<std::string> argv{"openssl", "x509", "-in", (dir.path() / "cert.pem").string(), "-noout"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv).out;
}

// A certificate that expired yesterday, for a host name nobody asks for, made outside our code.
tls::SelfSignedPem expired_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -2 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), -86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("other.example"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO* cert_bio = BIO_new(BIO_s_mem());
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  auto text = [](BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
  };
  tls::SelfSignedPem pem{text(cert_bio), text(key_bio), {}};
  pem.fingerprint = tls::fingerprint_sha256(*tls::first_cert_der(pem.cert_pem));
  BIO_free(cert_bio);
  BIO_free(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

// `openssl s_server` presenting `pem` on a port of its choosing, for one connection.
class OpensslServer {
 public:
  explicit OpensslServer(const tls::SelfSignedPem& pem) {
    test::write_file(dir_.path() / "cert.pem", pem.cert_pem);
    test::write_file(dir_.path() / "key.pem", pem.key_pem);
    testing::ProcessOptions options;
    options.capture_stdout = true;
    process_.emplace(std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:0", "-www",
                                              "-naccept", "1", "-cert", (dir_.path() / "cert.pem").string(),
                                              "-key", (dir_.path() / "key.pem").string()},
                     options);
    while (auto line = process_->read_line(std::chrono::seconds(10))) {
      std::smatch m;
      if (std::regex_search(*line, m, std::regex("^ACCEPT 127\\.0\\.0\\.1:(\\d+)"))) {
        port_ = static_cast<unsigned short>(std::stoi(m[1]));
        break;
      }
    }
  }
  unsigned short port() const { return port_; }

 private:
  TempDir dir_;
  std::optional<testing::Process> process_;
  unsigned short port_ = 0;
};

// Empty on success, else why the pinned handshake failed.
std::string pinned_handshake(unsigned short port, const std::string& pin) {
  asio::io_context io;
  auto context = tls::pinned_client_config(pin);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, *context);
  stream.next_layer().connect({asio::ip::address_v4::loopback(), port});
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (!ec) return "";
  if (auto reason = tls::verify_failure(stream.native_handle())) return *reason;
  return ec.message();
}

TEST(Tls, FingerprintIsWhatOpensslPrints) {
  auto pem = tls::self_signed_pem({});
  ASSERT_TRUE(pem) << pem.error();
  EXPECT_TRUE(std::regex_match(pem->fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
  EXPECT_EQ(pem->fingerprint.size(), 95u);
  EXPECT_EQ(openssl_x509(pem->cert_pem, {"-fingerprint", "-sha256"}),
            "sha256 Fingerprint=" + pem->fingerprint + "\n");
  EXPECT_EQ(tls::fingerprint_sha256(*tls::first_cert_der(pem->cert_pem)), pem->fingerprint);
}

TEST(Tls, SelfSignedCertificateAsOpensslReadsIt) {
  struct Case {
    std::vector<std::string> hosts;
    std::string san;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "DNS:localhost"},
           {{"localhost", "127.0.0.1", "10.77.0.2"},
            "DNS:localhost, IP Address:127.0.0.1, IP Address:10.77.0.2"},
           {{"::1", "tv.local"}, "IP Address:0:0:0:0:0:0:0:1, DNS:tv.local"},
       }) {
    auto pem = tls::self_signed_pem(c.hosts);
    ASSERT_TRUE(pem) << pem.error();
    std::string text = openssl_x509(pem->cert_pem, {"-text"});
    EXPECT_NE(text.find("X509v3 Subject Alternative Name: \n                " + c.san + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
    EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos);
    EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos);
    EXPECT_NE(text.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos);
    EXPECT_EQ(text.find("Basic Constraints"), std::string::npos);
    EXPECT_EQ(text.find("Key Usage"), std::string::npos);
    EXPECT_EQ(pem->key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  }
}

TEST(Tls, EveryCallMakesANewKeyAndCertificate) {
  auto a = tls::self_signed_pem({"localhost"});
  auto b = tls::self_signed_pem({"localhost"});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key_pem, b->key_pem);
  EXPECT_NE(a->fingerprint, b->fingerprint);
}

TEST(Tls, HostNameOutsideAsciiIsRefused) {
  auto pem = tls::self_signed_pem({"localhost", "тв.local"});
  ASSERT_FALSE(pem);
  EXPECT_EQ(pem.error().to_string(), "host name is not 7-bit ASCII: тв.local");
}

TEST(Tls, FirstCertificateOfAPemText) {
  auto pem = *tls::self_signed_pem({});
  auto other = *tls::self_signed_pem({});
  auto first = tls::first_cert_der(pem.key_pem + pem.cert_pem + other.cert_pem);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(tls::fingerprint_sha256(*first), pem.fingerprint);

  auto key_only = tls::first_cert_der(pem.key_pem);
  ASSERT_FALSE(key_only);
  EXPECT_EQ(key_only.error().to_string(), "no certificate in PEM");
  EXPECT_FALSE(tls::first_cert_der("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"));
}

TEST(Tls, ServerConfigFromPem) {
  auto pem = *tls::self_signed_pem({});
  auto other = *tls::self_signed_pem({});
  TempDir dir;
  test::write_file(dir.path() / "key.pem", pem.key_pem);
  std::string sec1 = run({"openssl", "ec", "-in", (dir.path() / "key.pem").string()}).out;
  ASSERT_EQ(sec1.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);

  EXPECT_TRUE(tls::server_config_from_pem(pem.cert_pem, pem.key_pem));
  EXPECT_TRUE(tls::server_config_from_pem(pem.cert_pem, sec1));
  EXPECT_TRUE(tls::server_config_from_pem(pem.cert_pem + other.cert_pem, pem.cert_pem + pem.key_pem));

  auto mismatch = tls::server_config_from_pem(pem.cert_pem, other.key_pem);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "key values mismatch");
  auto no_key = tls::server_config_from_pem(pem.cert_pem, pem.cert_pem);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().to_string(), "no private key in PEM");
  EXPECT_FALSE(tls::server_config_from_pem(pem.key_pem, pem.key_pem));
}

TEST(Tls, PinnedClientAcceptsExactlyThePinnedCertificate) {
  tls::install_crypto_provider();
  tls::install_crypto_provider();
  auto pem = *tls::self_signed_pem({"localhost"});
  auto other = *tls::self_signed_pem({"localhost"});
  auto expired = expired_certificate();
  std::string lower = pem.fingerprint;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string bare = pem.fingerprint;
  std::erase(bare, ':');
  std::string one_byte_off = pem.fingerprint;
  one_byte_off[0] = one_byte_off[0] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    const tls::SelfSignedPem& presented;
    std::string pin;
    std::string outcome;
  };
  for (const auto& c : std::vector<Case>{
           {"exact", pem, pem.fingerprint, ""},
           {"lower case pin", pem, lower, ""},
           {"expired, other host", expired, expired.fingerprint, ""},
           {"pin without colons", pem, bare, "certificate fingerprint mismatch"},
           {"pin with spaces", pem, " " + pem.fingerprint, "certificate fingerprint mismatch"},
           {"one byte off", pem, one_byte_off, "certificate fingerprint mismatch"},
           {"other certificate", other, pem.fingerprint, "certificate fingerprint mismatch"},
       }) {
    OpensslServer server(c.presented);
    ASSERT_NE(server.port(), 0) << c.name;
    EXPECT_EQ(pinned_handshake(server.port(), c.pin), c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace lumora::signaling
