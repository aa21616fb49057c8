/*
 * Judges a TV's TLS certificate by its SHA-256 fingerprint alone, not by issuer, name or dates.
 * tofu_client_config() builds a client context whose verification callback passes the leaf
 * certificate's DER bytes to TofuVerifier::check(). Without an expected fingerprint the
 * certificate passes and its fingerprint is recorded; with one, a difference ends the handshake
 * and leaves a refusal text. Callers read both results after the handshake, through the returned
 * `seen` and verifier.
 */
#include "lumora/tv/tls.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <vector>

#include "lumora/core/debug_text.hpp"

namespace lumora::tv::tls {
namespace {

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

int verify_certificate(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const TofuVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  std::vector<std::uint8_t> der;
  if (leaf != nullptr) {
    // The first i2d_X509 call only measures. The second writes and moves the pointer it is given,
    // hence the separate `p`.
    int len = i2d_X509(leaf, nullptr);
    if (len > 0) {
      der.resize(static_cast<std::size_t>(len));
      unsigned char* p = der.data();
      i2d_X509(leaf, &p);
    }
  }
  if (der.empty()) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  // This callback replaces OpenSSL's own chain check, so check() is the whole decision; an empty
  // optional from it means accepted.
  bool ok = !verifier->check(der).has_value();
  X509_STORE_CTX_set_error(store, ok ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
  return ok ? 1 : 0;
}

}  // namespace

std::string fingerprint_changed_text(const std::string& expected, const std::string& seen) {
  return fmt::format("отпечаток сертификата ТВ изменился: ожидался {}, получен {}", expected, seen);
}

TofuVerifier::TofuVerifier(std::optional<std::string> expected) : expected_(std::move(expected)) {
  install_crypto_provider();
  // Fingerprints are ASCII; other characters can never match and stay as they are.
  if (expected_) {
    std::transform(expected_->begin(), expected_->end(), expected_->begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  }
}

std::optional<std::string> TofuVerifier::check(std::span<const std::uint8_t> end_entity_der) const {
  std::string fingerprint = fingerprint_sha256(end_entity_der);
  // The whole strings must be equal: a pin without its colons or one character short is refused,
  // and `seen_` then stays untouched.
  if (expected_ && *expected_ != fingerprint) {
    std::string text = fingerprint_changed_text(*expected_, fingerprint);
    refusal_->set(text);
    return text;
  }
  seen_->set(std::move(fingerprint));
  return std::nullopt;
}

std::optional<std::string> TofuVerifier::refusal() const { return refusal_->get(); }

std::string TofuVerifier::debug() const {
  return debug::Record("TofuVerifier")
      .field("expected", debug::optional_text(expected_))
      .field("seen", debug::optional_text(seen_->get()))
      .field("provider", debug::text(OpenSSL_version(OPENSSL_VERSION)))
      .str();
}

TofuClientConfig tofu_client_config(std::optional<std::string> expected) {
  struct Holder {
    explicit Holder(std::optional<std::string> fp) : verifier(std::move(fp)) {}
    // The verifier is made first: it initialises the library the context relies on.
    TofuVerifier verifier;
    boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
  };
  auto holder = std::make_shared<Holder>(std::move(expected));
  SSL_CTX* ctx = holder->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With SSL_VERIFY_PEER a client breaks off the handshake when the callback returns 0; without it
  // the result would not stop the connection.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // OpenSSL keeps just the raw pointer, so the verifier has to live as long as the context. Holder
  // ties the two together.
  SSL_CTX_set_cert_verify_callback(ctx, verify_certificate, &holder->verifier);
  // Both pointers share ownership of the whole Holder, so keeping either the context or the
  // verifier keeps the other alive.
  return {std::shared_ptr<boost::asio::ssl::context>(holder, &holder->context), holder->verifier.seen(),
          std::shared_ptr<const TofuVerifier>(holder, &holder->verifier)};
}

}  // namespace lumora::tv::tls
