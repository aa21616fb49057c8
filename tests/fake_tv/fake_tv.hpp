#pragma once
// The scriptable fake TV (fake_tv.py) as a child process of a C++ test: started on a free
// loopback port, over ws or wss, with a scenario; its journal read back for assertions.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/protocol/json.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::testing {

struct FakeTvOptions {
  bool tls = false;
  // The address to listen on.
  std::string host = "127.0.0.1";
  // The certificate and key to serve; generated when not given.
  std::optional<std::filesystem::path> cert;
  std::optional<std::filesystem::path> key;
  // The pointer socket without TLS on a port of its own (its URL begins with "ws://").
  bool pointer_plain = false;
  // The scenario as JSON text (see fake_tv.py).
  std::string scenario = "{}";
  // Answer SSDP searches on port 1900 as this device; only inside a test network namespace.
  std::optional<std::string> ssdp_uuid;
  std::string ssdp_server = "WebOS/4.1.0 UPnP/1.0";
};

class FakeTv {
 public:
  explicit FakeTv(FakeTvOptions options = {});

  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_; }
  // The served certificate (TLS only).
  const std::filesystem::path& cert() const { return cert_; }
  const std::filesystem::path& key() const { return key_; }

  // Every journal entry so far, in order.
  std::vector<json::Value> journal() const;
  // The entries with this event (and endpoint, when given).
  std::vector<json::Value> events(std::string_view event, std::string_view endpoint = {}) const;
  // Waits until at least `count` such entries are journaled.
  bool wait_for(std::string_view event, std::string_view endpoint, std::size_t count,
                std::chrono::milliseconds timeout) const;
  // The texts the TV received on the SSAP socket, parsed.
  std::vector<json::Value> received() const;

 private:
  TempDir dir_;
  std::filesystem::path journal_;
  std::optional<Process> process_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::filesystem::path cert_;
  std::filesystem::path key_;
};

// The certificate's SHA-256 fingerprint as `openssl x509 -noout -fingerprint -sha256` prints it.
std::string openssl_fingerprint(const std::filesystem::path& cert);

// A fresh self-signed P-256 certificate and key from the openssl program, under `dir`.
void make_certificate(const std::filesystem::path& dir, const std::string& name);

// A member of a journal entry as text ("" when absent or not a string).
std::string text_of(const json::Value& entry, std::string_view key);

}  // namespace lumora::testing
