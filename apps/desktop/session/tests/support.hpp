#pragma once
// Shared by the session's tests: running coroutines on the shared pool, waiting for session
// events, scripted TV and media backends, the scripted WebSocket peer and test certificates.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lumora/core/async_channel.hpp"
#include "lumora/core/block_on.hpp"
#include "lumora/core/log.hpp"
#include "lumora/core/runtime.hpp"
#include "lumora/session/media.hpp"
#include "lumora/session/records.hpp"
#include "lumora/testing/process.hpp"
#include "lumora/tv/backend.hpp"

namespace lumora::session::test {

using runtime::block_on;

// The LAN of a test's own network namespace, where lo is the only link: lo up and a bridge br0 with
// 192.168.1.20/24, and a default route through 192.168.1.1 unless `default_route` is false. What
// failed, or nothing.
inline std::string make_lan(bool default_route = true) {
  auto links = testing::run({"ip", "-o", "link", "show"}, {.capture_stdout = true});
  if (std::count(links.out.begin(), links.out.end(), '\n') != 1) return "not a private namespace";
  std::vector<std::string> steps{"link set lo up", "link add br0 type bridge",
                                 "addr add 192.168.1.20/24 dev br0", "link set br0 up"};
  if (default_route) steps.push_back("route add default via 192.168.1.1 dev br0");
  for (const auto& step : steps) {
    std::vector<std::string> argv{"ip"};
    std::istringstream words(step);
    for (std::string w; words >> w;) argv.push_back(w);
    if (testing::run(argv).status != 0) return "ip " + step;
  }
  return {};
}

// A TCP port that nothing listens on at `on` just now.
inline std::uint16_t free_port(boost::asio::ip::address_v4 on = boost::asio::ip::address_v4::any()) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {on, 0});
  return a.local_endpoint().port();
}

// Can `port` be bound at `on` again (nothing listens on it any more)?
inline bool port_binds(std::uint16_t port,
                       boost::asio::ip::address_v4 on = boost::asio::ip::address_v4::any()) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(boost::asio::ip::tcp::v4(), ec);
  a.set_option(boost::asio::socket_base::reuse_address(true), ec);
  a.bind({on, port}, ec);
  return !ec;
}

// The next event within `timeout`, or nothing.
std::optional<SessionEvent> next_event(Receiver<SessionEvent>& events,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Every event up to and including `event::Stopped` (or until `timeout`), as their JSON texts.
std::vector<std::string> events_until_stopped(Receiver<SessionEvent>& events,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A gate that a scripted operation waits at until the test opens it.
class Gate {
 public:
  void open() { channel_->send(true); }
  // Returns early when the waiting operation is cancelled; true when it was.
  boost::asio::awaitable<bool> pass() {
    co_await recv_async(*channel_);
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
  }
  // Waits for the test whatever happens, as a backend that does not heed cancellation.
  boost::asio::awaitable<void> pass_regardless() {
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
    co_await recv_async(*channel_);
  }

 private:
  SharedChannel<bool> channel_ = make_channel<bool>();
};

// What a scripted part was asked, one line per call, in order; shared with the test so that it
// outlives the part.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // The calls so far, and a fresh start.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

// A TV manager whose answers the test sets; records what it was asked.
struct ScriptedTv final : tv::TvBackend {
  using Journal = test::Journal;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // When set, `connect` waits here before answering ("connect cancelled" is journaled when the
  // wait was cancelled); with `heeds_cancel` false it waits for the gate regardless.
  std::shared_ptr<Gate> connect_gate;
  bool heeds_cancel = true;
  Result<tv::TvCapabilities> connect_result = tv::TvCapabilities{};
  Result<> launch_result;
  protocol::ControlStatus control_result = protocol::ControlStatus::ok;
  bool is_connected = false;

  boost::asio::awaitable<Result<tv::TvCapabilities>> connect(tv::TvDevice device) override;
  boost::asio::awaitable<Result<>> launch_receiver(std::string host, std::uint16_t port, std::string room,
                                                   bool tls) override;
  boost::asio::awaitable<protocol::ControlStatus> control(protocol::ControlPayload payload) override;
  boost::asio::awaitable<void> disconnect() override;
  bool connected() const override { return is_connected; }
};

// A WebRTC sender that records what the runtime asks of it: counts, and one journal line per
// call ("start", "stop", "answer SDP", "ice MLINE CANDIDATE", "keyframe", "bitrate KBPS").
struct ScriptedWebrtc final : WebrtcSender {
  std::atomic<int> starts{0}, stops{0}, keyframes{0}, stats_calls{0};
  media::EncoderInfo info{.name = "scripted-h264", .hardware = false};
  std::string text = "scripted pipeline";
  SharedChannel<media::webrtc::StreamEvent> events = make_channel<media::webrtc::StreamEvent>();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  Result<> start_result;
  Result<> answer_result;
  bool gcc = false;

  Result<> start() override {
    ++starts;
    journal->add("start");
    return start_result;
  }
  void stop() override {
    ++stops;
    journal->add("stop");
    events->close();
  }
  boost::asio::awaitable<Result<>> set_remote_answer(std::string sdp) override {
    journal->add("answer " + sdp);
    co_return answer_result;
  }
  void add_ice_candidate(std::uint32_t mline, const std::string& candidate) override {
    journal->add("ice " + std::to_string(mline) + " " + candidate);
  }
  void request_keyframe() override {
    ++keyframes;
    journal->add("keyframe");
  }
  void set_bitrate_kbps(std::uint32_t kbps) override { journal->add("bitrate " + std::to_string(kbps)); }
  bool uses_gcc() const override { return gcc; }
  media::StreamStats stats() override {
    ++stats_calls;
    return media::StreamStats{.encoder = info.name,
                              .frames_encoded = static_cast<std::uint64_t>(stats_calls)};
  }
  const media::EncoderInfo& encoder() const override { return info; }
  const std::string& description() const override { return text; }
};

// The scripted peer (ws_peer.py) as a child process.
class WsPeer {
 public:
  explicit WsPeer(const std::string& scenario, std::vector<std::string> tls_files = {});
  std::uint16_t port() const { return port_; }
  // The next line it printed, within `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  testing::Process process_;
  std::uint16_t port_ = 0;
};

// A test certificate authority and a server certificate it signed, as PEM files made by openssl.
struct TestCa {
  explicit TestCa(const std::filesystem::path& dir, const std::string& subject_alt_names);
  std::filesystem::path ca_pem, cert_pem, key_pem;
};

std::string read_file(const std::filesystem::path& path);

// The frames that a decoder of its own (openh264dec) makes of the H.264 stream written to `h264`;
// -1 when it cannot decode it.
int decoded_frames(const std::filesystem::path& h264);

// The first value of the record field `key`.
std::optional<std::string> field(const log::Record& record, std::string_view key);

}  // namespace lumora::session::test
