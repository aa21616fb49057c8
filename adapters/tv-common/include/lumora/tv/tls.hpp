#pragma once
// TLS towards TVs, trusted on first use. A TV serves its control sockets with a self-signed
// certificate that no authority vouches for, so the certificate itself is judged only by its
// fingerprint: with no expected fingerprint any certificate is accepted and its fingerprint
// recorded; with one, only the certificate with exactly that fingerprint is. Names, dates,
// issuers and chains are never looked at. The handshake signatures are still checked by OpenSSL's
// own rules, so the TV has to hold the private key of the certificate it presents.

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "lumora/core/fingerprint.hpp"

namespace lumora::tv::tls {

using lumora::fingerprint_sha256;

// What one connection attempt saw: the fingerprint of the certificate the verifier accepted.
class SeenCell {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::string fingerprint) {
    std::lock_guard lock(mutex_);
    value_ = std::move(fingerprint);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

// "отпечаток сертификата ТВ изменился: ожидался {}, получен {}"
std::string fingerprint_changed_text(const std::string& expected, const std::string& seen);

class TofuVerifier {
 public:
  // Initialises the TLS library for the process first (once; later calls change nothing). The
  // expected fingerprint is upper-cased and otherwise kept as given: one without colons, with
  // blanks or of another length never matches.
  explicit TofuVerifier(std::optional<std::string> expected);

  const std::optional<std::string>& expected() const { return expected_; }
  const std::shared_ptr<SeenCell>& seen() const { return seen_; }

  // The trust decision about the end-entity certificate. Accepting records its fingerprint in
  // `seen`; refusing leaves `seen` alone and answers the refusal text (also kept for `refusal`).
  std::optional<std::string> check(std::span<const std::uint8_t> end_entity_der) const;

  // The text of the last refusal, for the transport error of a handshake that failed on it.
  std::optional<std::string> refusal() const;

  // "TofuVerifier(expected=\"AB:...\", seen=none, provider=\"OpenSSL 3.0.x ...\")"
  std::string debug() const;

 private:
  std::optional<std::string> expected_;
  std::shared_ptr<SeenCell> seen_ = std::make_shared<SeenCell>();
  std::shared_ptr<SeenCell> refusal_ = std::make_shared<SeenCell>();
};

// A client configuration of its own for one connection: TLS 1.2 and 1.3 at OpenSSL's defaults, no
// client certificate, no ALPN, the verifier as the only judge of the server certificate.
struct TofuClientConfig {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::shared_ptr<SeenCell> seen;
  std::shared_ptr<const TofuVerifier> verifier;
};

TofuClientConfig tofu_client_config(std::optional<std::string> expected);

}  // namespace lumora::tv::tls
