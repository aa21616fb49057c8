/*
 * Builds a running signaling server from a Config and takes it down again. Server::start goes from
 * TLS material to metrics, token issuer, shared state, optional relay and finally the HTTP
 * listener, and gives up with an error at the first step that fails. The relay and the router work
 * on the same token issuer and metrics, so these must exist before either. Server::shutdown is the
 * orderly end with a grace period; the destructor and move assignment stop a listener with none.
 */
#include "lumora/signaling/server.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "http_server.hpp"
#include "lumora/core/log.hpp"
#include "lumora/signaling/tls.hpp"
#include "router.hpp"

namespace lumora::signaling {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kServerTarget = "lumora_signaling";
// Grace period for Server::shutdown; the other two places that stop the listener pass 0ms.
constexpr auto kGrace = 2s;
// Shorter codes are guessed too easily; longer ones are more than anyone types on a remote.
constexpr std::size_t kMinRoomCodeLen = 4;
constexpr std::size_t kMaxRoomCodeLen = 18;

// Reads the whole file as raw bytes. The error holds just the system's reason, not the path.
Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("{}", std::generic_category().message(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("{}", std::generic_category().message(errno));
  return data;
}

// Both sources end up as PEM text that goes through the same server_config_from_pem, so a
// generated certificate is loaded exactly like one from disk. The fingerprint is that of the first
// certificate, the one the TLS context also uses as its leaf.
Result<Tls> tls_material(const TlsConfig& config) {
  tls::install_crypto_provider();
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;
  if (const auto* self_signed = std::get_if<SelfSigned>(&config)) {
    auto made = tls::self_signed_pem(self_signed->hosts);
    if (!made) return unexpected(std::move(made.error()));
    cert_pem = std::move(made->cert_pem);
    key_pem = std::move(made->key_pem);
    fingerprint = std::move(made->fingerprint);
  } else {
    const auto& files = std::get<TlsFiles>(config);
    auto cert = read_file(files.cert);
    if (!cert) return unexpected(std::move(cert.error()));
    auto key = read_file(files.key);
    if (!key) return unexpected(std::move(key.error()));
    // The fingerprint has to be taken before the PEM text is moved out of `cert` below.
    auto leaf = tls::first_cert_der(*cert);
    if (!leaf) return unexpected(std::move(leaf.error()));
    fingerprint = tls::fingerprint_sha256(*leaf);
    cert_pem = std::move(*cert);
    key_pem = std::move(*key);
  }
  auto context = tls::server_config_from_pem(cert_pem, key_pem);
  if (!context) return unexpected(std::move(context.error()));
  return Tls{std::move(*context), std::move(fingerprint)};
}

}  // namespace

// Brackets keep the colons of an IPv6 address apart from the one before the port.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6())
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

asio::awaitable<Result<Server>> Server::start(Config config) {
  // Both bounds are inclusive: 4 and 18 pass, 3 and 19 are refused before anything is started.
  if (config.room_code_len < kMinRoomCodeLen || config.room_code_len > kMaxRoomCodeLen)
    co_return fail("room_code_len must be between {} and {}, got {}", kMinRoomCodeLen, kMaxRoomCodeLen,
                   config.room_code_len);
  Server server;
  if (config.tls) {
    auto material = tls_material(*config.tls);
    if (!material) co_return unexpected(std::move(material.error()));
    server.tls_ = std::move(*material);
  }
  server.metrics_ = std::make_shared<Metrics>();
  auto ttl = static_cast<std::uint64_t>(config.token_ttl.count());
  auto tokens = config.jwt_secret ? std::make_shared<const TokenIssuer>(*config.jwt_secret, ttl)
                                  : std::make_shared<const TokenIssuer>(TokenIssuer::ephemeral(ttl));
  // Built in place: the registry holds its lock and cannot move.
  server.shared_ = std::shared_ptr<Shared>(new Shared{Rooms(config.room_code_len, config.max_peers_per_room),
                                                      std::move(tokens), std::move(config.ice),
                                                      server.metrics_, config.max_pair_failures});

  if (config.relay) {
    // `tokens` was moved into the shared state above and is null by now, so the issuer is taken
    // from there.
    auto relay = Relay::start(*config.relay, server.shared_->tokens, server.metrics_);
    if (!relay) co_return unexpected(std::move(relay.error()));
    server.relay_ = std::move(*relay);
  }

  auto router = std::make_shared<detail::Router>(server.shared_, config.static_dir);
  // A null context stands for a listener without TLS.
  auto http = std::make_shared<detail::HttpServer>(router, server.tls_ ? server.tls_->config : nullptr);
  auto addr = http->listen(config.bind);
  if (!addr) co_return unexpected(std::move(addr.error()));
  http->spawn();
  server.addr_ = *addr;
  // Stored after listen succeeded, so on the error return above the destructor finds no http_ to
  // shut down.
  server.http_ = std::move(http);

  LUMORA_INFO(kServerTarget, "signaling listening", {"addr", endpoint_text(server.addr_)},
              {"tls", server.tls_.has_value()},
              {"fingerprint", server.tls_ ? server.tls_->fingerprint : std::string("-")});
  co_return server;
}

asio::awaitable<void> Server::shutdown(Server server) {
  // The exchange empties relay_ before the wait, so the Server no longer holds the relay being
  // shut down.
  if (server.relay_) co_await Relay::shutdown(std::move(*std::exchange(server.relay_, std::nullopt)));
  if (!server.http_) co_return;
  // Taking http_ out keeps the destructor of `server` from calling graceful_shutdown a second time
  // with 0ms.
  auto http = std::move(server.http_);
  http->graceful_shutdown(kGrace);
  co_await http->wait();
}

Server::Server(Server&&) noexcept = default;
// The listener this object already runs is stopped before its pointer is overwritten. Without the
// self check, assigning a server to itself would stop it.
Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    if (http_) http_->graceful_shutdown(0ms);
    addr_ = other.addr_;
    http_ = std::move(other.http_);
    tls_ = std::move(other.tls_);
    shared_ = std::move(other.shared_);
    metrics_ = std::move(other.metrics_);
    relay_ = std::move(other.relay_);
  }
  return *this;
}

// A destructor cannot co_await, so it asks for a stop with no grace and does not wait for the end.
// A moved-from server has a null http_ and does nothing.
Server::~Server() {
  if (http_) http_->graceful_shutdown(0ms);
}

std::optional<asio::ip::tcp::endpoint> Server::relay_addr() const {
  if (!relay_) return std::nullopt;
  return relay_->addr();
}

// The host is inserted as given, so an IPv6 literal must already carry its brackets. The port is
// the one the listener reported, not the configured one.
std::string Server::ws_url(std::string_view host) const {
  return fmt::format("{}://{}:{}/ws", tls_ ? "wss" : "ws", host, addr_.port());
}

}  // namespace lumora::signaling
