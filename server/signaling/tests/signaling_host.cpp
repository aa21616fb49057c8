// Test host: runs one signaling server from command-line flags until SIGINT or SIGTERM, for the
// integration tests and for checking the server by hand. Secrets are read from files only, so
// they never show up in process listings.
//
//   lumora_signaling_host [--bind ADDR:PORT] [--tls] [--tls-host HOST]... [--tls-cert FILE --tls-key FILE]
//                         [--static DIR] [--jwt-secret-file FILE]
//                         [--relay-bind ADDR:PORT [--relay-handshake-ms N] [--relay-pair-ms N]
//                         [--relay-idle-ms N]]
//
// Exit status: 0 after a signal-driven shutdown, 1 when the server cannot start, 2 for bad flags.

#include <fmt/format.h>

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/core/log.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/core/url.hpp"
#include "lumora/signaling/server.hpp"
#include "support.hpp"

namespace asio = boost::asio;
using lumora::signaling::Config;

namespace {

constexpr std::string_view kUsage =
    "usage: lumora_signaling_host [--bind ADDR:PORT] [--tls] [--tls-host HOST]... "
    "[--tls-cert FILE --tls-key FILE] [--static DIR] [--jwt-secret-file FILE] "
    "[--relay-bind ADDR:PORT [--relay-handshake-ms N] [--relay-pair-ms N] [--relay-idle-ms N]]\n";

lumora::Result<asio::ip::tcp::endpoint> parse_endpoint(std::string_view text) {
  auto read = lumora::read_host_port(text);
  if (!read) return lumora::fail("{}: {}", read.error().text(), text);
  if (!read->port) return lumora::fail("expected ADDR:PORT, got {}", text);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(read->host, ec);
  if (ec) return lumora::fail("invalid address {}", read->host);
  return asio::ip::tcp::endpoint(address, *read->port);
}

lumora::Result<Config> parse_args(const std::vector<std::string_view>& args) {
  Config config;
  bool self_signed = false;
  std::vector<std::string> hosts;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  lumora::signaling::RelayConfig relay;
  bool with_relay = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    auto value = [&]() -> lumora::Result<std::string> {
      if (i + 1 >= args.size()) return lumora::fail("{} needs a value", flag);
      return std::string(args[++i]);
    };
    if (flag == "--tls") {
      self_signed = true;
      continue;
    }
    auto v = value();
    if (!v) return lumora::unexpected(std::move(v.error()));
    if (flag == "--bind") {
      auto endpoint = parse_endpoint(*v);
      if (!endpoint) return lumora::unexpected(std::move(endpoint.error()));
      config.bind = *endpoint;
    } else if (flag == "--relay-bind") {
      auto endpoint = parse_endpoint(*v);
      if (!endpoint) return lumora::unexpected(std::move(endpoint.error()));
      relay.bind = *endpoint;
      with_relay = true;
    } else if (flag == "--relay-handshake-ms" || flag == "--relay-pair-ms" || flag == "--relay-idle-ms") {
      char* end = nullptr;
      long ms = std::strtol(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0' || ms <= 0) return lumora::fail("invalid {} {}", flag, *v);
      auto& field = flag == "--relay-handshake-ms" ? relay.handshake_timeout
                    : flag == "--relay-pair-ms"    ? relay.pair_timeout
                                                   : relay.idle_timeout;
      field = std::chrono::milliseconds(ms);
    } else if (flag == "--tls-host") {
      self_signed = true;
      hosts.push_back(*v);
    } else if (flag == "--tls-cert") {
      cert = *v;
    } else if (flag == "--tls-key") {
      key = *v;
    } else if (flag == "--static") {
      config.static_dir = *v;
    } else if (flag == "--jwt-secret-file") {
      std::ifstream in(*v, std::ios::binary);
      if (!in) return lumora::fail("cannot read {}", *v);
      config.jwt_secret =
          std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } else {
      return lumora::fail("unknown flag {}", flag);
    }
  }
  if (cert.has_value() != key.has_value()) return lumora::fail("--tls-cert and --tls-key go together");
  if (cert && self_signed)
    return lumora::fail("--tls-cert/--tls-key and --tls/--tls-host exclude each other");
  if (with_relay) config.relay = relay;
  if (cert) config.tls = lumora::signaling::TlsFiles{*cert, *key};
  if (self_signed) config.tls = lumora::signaling::SelfSigned{hosts};
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  lumora::log::init_from_env();
  auto config = parse_args(std::vector<std::string_view>(argv + 1, argv + argc));
  if (!config) {
    fmt::print(stderr, "lumora_signaling_host: {}\n{}", config.error(), kUsage);
    return 2;
  }

  // Installed before the server starts, so that an early signal still shuts it down cleanly.
  asio::signal_set signals(lumora::runtime::executor(), SIGINT, SIGTERM);
  std::promise<void> signalled;
  // The wait is cancelled when `signals` goes away on an early return; that completion must not
  // touch the promise, which is gone by then.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) signalled.set_value();
  });

  auto started = lumora::signaling::test::start(std::move(*config));
  if (!started) {
    fmt::print(stderr, "lumora_signaling_host: {}\n", started.error());
    return 1;
  }
  signalled.get_future().wait();
  lumora::signaling::test::stop(std::move(*started));
  return 0;
}
