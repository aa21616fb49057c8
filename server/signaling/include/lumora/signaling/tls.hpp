#pragma once
// TLS material for endpoints that run on self-signed certificates made at run time. Such a
// certificate is known by its fingerprint: the SHA-256 digest of its DER form as 32 upper-case hex
// pairs joined by ":" (95 characters). A client that knows the fingerprint accepts exactly that
// certificate, whoever issued it and whatever names and dates it carries.

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/core/error.hpp"
#include "lumora/core/fingerprint.hpp"

typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace lumora::signaling::tls {

struct SelfSignedPem {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
  std::string fingerprint;
};

// Initialises the TLS library once per process; later calls change nothing.
void install_crypto_provider();

// A fresh ECDSA P-256 key and a self-signed certificate for `hosts` (IP addresses become IP
// entries, other texts DNS entries; an empty list means "localhost"), valid from 1975 to 4096.
Result<SelfSignedPem> self_signed_pem(const std::vector<std::string>& hosts);

// The DER bytes of the first certificate section of a PEM text; other sections are skipped.
Result<std::vector<std::uint8_t>> first_cert_der(std::string_view pem);

using lumora::fingerprint_sha256;

// Every certificate of `cert_pem` forms the chain (the first is the leaf); the first private key
// of `key_pem` (PKCS#8, PKCS#1 or SEC1) must match it. TLS 1.2 and 1.3, no client certificates.
Result<std::shared_ptr<boost::asio::ssl::context>> server_config_from_pem(std::string_view cert_pem,
                                                                          std::string_view key_pem);

// Accepts exactly the server certificate with this fingerprint (case-insensitive) and checks
// nothing else of it; the handshake still proves the server holds that certificate's key.
class FingerprintVerifier {
 public:
  explicit FingerprintVerifier(std::string_view expected);
  const std::string& expected() const { return expected_; }
  bool verify(X509_STORE_CTX* ctx) const;

 private:
  std::string expected_;
};

std::shared_ptr<boost::asio::ssl::context> pinned_client_config(std::string_view expected_fingerprint);

inline constexpr std::string_view kFingerprintMismatch = "certificate fingerprint mismatch";

// The reason a client handshake on `ssl` failed: "certificate fingerprint mismatch" when the pin
// refused the certificate, else nothing (the handshake error's own text applies).
std::optional<std::string> verify_failure(const SSL* ssl);

}  // namespace lumora::signaling::tls
