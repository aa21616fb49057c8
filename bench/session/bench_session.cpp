// Session start and stop on loopback, each as median and p95 of repeated runs, beside a reference
// measured in the same run:
//   start → Status           Session::start returning (LAN: the in-process server listens)
//   start → registered       until the server's "registered" reaches the run task
//                            reference: a bare client connecting to an already running server and
//                            registering
//   stop, no receiver        Session::stop; reference: Server::shutdown with no connection
//   stop, receiver connected a receiver registered in the session's room stays connected;
//                            reference: Server::shutdown with that receiver alone
// Run inside a network namespace of its own with one network card (the bench_session target does):
// LAN mode listens on all addresses.
//
//   bench_session_run [RUNS]    (default 30; the runs with a receiver take ~2 s each: RUNS / 3)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "lumora/core/block_on.hpp"
#include "lumora/core/log.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/core/url.hpp"
#include "lumora/protocol/message.hpp"
#include "lumora/session/session.hpp"
#include "lumora/signaling/server.hpp"
#include "signaling/signaling_client.hpp"

namespace {

using namespace lumora;
namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

using runtime::block_on;

// What the log says while a run goes: when the run task got "registered", and the rooms made.
class Watch {
 public:
  Watch()
      : sink_([this](const log::Record& r) {
          std::lock_guard lock(mutex_);
          if (r.message == "recv" && field(r, "type") == "registered") registered_ = SteadyClock::now();
          if (r.message == "created room") room_ = field(r, "room").value_or("");
          if (r.message == "joined") ++joined_;
          cv_.notify_all();
        }) {}
  void reset() {
    std::lock_guard lock(mutex_);
    registered_.reset();
    room_.clear();
    joined_ = 0;
  }
  SteadyClock::time_point registered() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return registered_.has_value(); });
    return registered_.value_or(SteadyClock::now());
  }
  std::string room() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !room_.empty(); });
    return room_;
  }
  void wait_joined(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return joined_ >= n; });
  }

 private:
  static std::optional<std::string> field(const log::Record& r, std::string_view key) {
    for (const auto& f : r.fields)
      if (f.key == key) return f.value;
    return std::nullopt;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<SteadyClock::time_point> registered_;
  std::string room_;
  int joined_ = 0;
  log::ScopedSink sink_;
};

struct Series {
  std::string name;
  std::vector<double> ms;
  double median() const { return at(0.5); }
  double p95() const { return at(0.95); }
  double at(double q) const {
    if (ms.empty()) return 0;
    auto v = ms;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
  }
};

session::SessionConfig lan(bool tls) {
  auto c = session::SessionConfig::defaults();
  c.mode = session::LanMode{.port = 0, .tls = tls};
  return c;
}

struct Peer {
  std::shared_ptr<session::SignalingSocket> socket;
  std::shared_ptr<session::SocketItems> items;
  // Until the server's first answer ("registered").
  void wait_answer() { (void)items->recv_for(std::chrono::seconds(10)); }
};

// A receiver: a WebSocket client that registers as "tv" (in `room` when given) and stays.
Peer receiver(const std::string& url, std::optional<std::string> fingerprint, const std::string& room) {
  Peer peer;
  peer.socket = block_on([&]() -> asio::awaitable<std::shared_ptr<session::SignalingSocket>> {
    auto socket = co_await session::connect(url, fingerprint);
    if (!socket) co_return nullptr;
    peer.items = (*socket)->start_reader();
    protocol::RegisterPayload reg{
        .role = protocol::Role::tv, .device_id = Uuid::new_v4(), .device_name = "TV"};
    if (!room.empty()) reg.room = room;
    (void)co_await (*socket)->write_text(protocol::Message::create(reg).to_json());
    co_return *socket;
  }());
  if (!peer.socket) {
    std::fprintf(stderr, "receiver could not connect to %s\n", url.c_str());
    std::exit(1);
  }
  return peer;
}

std::string url_for(const signaling::Server& server) { return server.ws_url("127.0.0.1"); }
std::optional<std::string> pin_for(const signaling::Server& server) {
  if (server.tls()) return server.tls()->fingerprint;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  log::set_filter(*log::Filter::parse("off"));
  Watch watch;
  std::vector<Series> table;

  for (bool tls : {false, true}) {
    const std::string kind = tls ? "TLS" : "plain";
    Series to_status{"start -> Status (" + kind + ")"}, to_registered{"start -> registered (" + kind + ")"},
        reference{"  reference: client -> registered (" + kind + ")"},
        stop{"stop, no receiver (" + kind + ")"},
        stop_reference{"  reference: server shutdown, no connection (" + kind + ")"};
    for (int i = 0; i < runs; ++i) {
      watch.reset();
      auto t0 = SteadyClock::now();
      auto started = block_on(session::Session::start(lan(tls)));
      if (!started) {
        std::fprintf(stderr, "start failed: %s\n", started.error().to_string().c_str());
        return 1;
      }
      to_status.ms.push_back(Ms(SteadyClock::now() - t0).count());
      to_registered.ms.push_back(Ms(watch.registered() - t0).count());
      auto t1 = SteadyClock::now();
      block_on(session::Session::stop(std::move(started->object)));
      stop.ms.push_back(Ms(SteadyClock::now() - t1).count());

      signaling::Config config;
      if (tls) config.tls = signaling::SelfSigned{{"localhost", "127.0.0.1"}};
      auto server = block_on(signaling::Server::start(config));
      watch.reset();
      auto t2 = SteadyClock::now();
      auto client = receiver(url_for(*server), pin_for(*server), "");
      client.wait_answer();
      reference.ms.push_back(Ms(SteadyClock::now() - t2).count());
      block_on(client.socket->close(std::chrono::seconds(1)));
      auto t3 = SteadyClock::now();
      block_on(signaling::Server::shutdown(std::move(*server)));
      stop_reference.ms.push_back(Ms(SteadyClock::now() - t3).count());
    }
    table.insert(table.end(), {to_status, to_registered, reference, stop, stop_reference});
  }

  {
    Series with{"stop, receiver connected (TLS)"},
        reference{"  reference: server shutdown, receiver connected"};
    const int slow_runs = std::max(1, runs / 3);
    for (int i = 0; i < slow_runs; ++i) {
      watch.reset();
      auto started = block_on(session::Session::start(lan(true)));
      if (!started) return 1;
      auto room = watch.room();
      auto status = started->object.status();
      // The session's own URL for the loopback address: the port of its listed URL.
      std::string listed = status.ws_urls.empty() ? std::string() : status.ws_urls[0];
      auto url = read_ws_url(listed);
      if (!url || !url->port) return 1;
      auto client =
          receiver("wss://127.0.0.1:" + std::to_string(*url->port) + "/ws", status.tls_fingerprint, room);
      client.wait_answer();
      watch.wait_joined(1);
      auto t0 = SteadyClock::now();
      block_on(session::Session::stop(std::move(started->object)));
      with.ms.push_back(Ms(SteadyClock::now() - t0).count());

      signaling::Config config;
      config.tls = signaling::SelfSigned{{"127.0.0.1"}};
      auto server = block_on(signaling::Server::start(config));
      watch.reset();
      auto alone = receiver(url_for(*server), pin_for(*server), "");
      alone.wait_answer();
      auto t1 = SteadyClock::now();
      block_on(signaling::Server::shutdown(std::move(*server)));
      reference.ms.push_back(Ms(SteadyClock::now() - t1).count());
    }
    table.insert(table.end(), {with, reference});
  }

  std::printf("%-52s %10s %10s\n", "session, loopback (ms)", "median", "p95");
  for (const auto& s : table) std::printf("%-52s %10.2f %10.2f\n", s.name.c_str(), s.median(), s.p95());
  std::printf(
      "\nruns: %d (receiver runs: %d); goals: start -> registered (TLS) ≤ 50 ms, stop ≤ 500 ms without a "
      "receiver, ≤ 2500 ms with one\n",
      runs, std::max(1, runs / 3));
  return 0;
}
