// Signaling load generator (loopback only, bounded in connections and seconds).
//
//   bench_signaling_load WS_URL SERVER_PID LABEL
//
// Phase 1: 50 rooms of one "pc" and seven "tv" (400 connections); every "tv" sends "stats" twice a
// second and every "pc" a burst of five "ice-candidate" each second, for 10 s. Phase 2: 40 pairs
// relay "ice-candidate" texts as fast as the server takes them (at most 64 in flight per pair) for
// 10 s. Every text carries its send time (steady clock, ns) in an extra top-level key "sent",
// which the server relays untouched.
//
// Prints one table row per phase: relayed texts/s, p50/p99 latency from send to receipt, the
// server's CPU seconds and texts per CPU second (both over the 10 s), the server's peak RSS, and
// this generator's own CPU seconds and its busiest thread's share of one core, which shows whether
// the generator rather than the server was the limit.
//
// The WebSocket client is a lean one of its own: connections are spread over a few threads with
// one io_context each, every text a connection queues while a write is in flight goes out with the
// next write, and every read takes whatever frames have arrived. A general-purpose client costs
// several times more per text and would measure itself rather than the server.

#include <openssl/evp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lumora/core/url.hpp"
#include "lumora/protocol/message.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace protocol = lumora::protocol;

constexpr int kThreads = 4;
constexpr int kRooms = 50;
constexpr int kTvsPerRoom = 7;
constexpr int kPairs = 40;
constexpr std::uint32_t kWindow = 64;
constexpr auto kPhase = 10s;
constexpr auto kSetupTimeout = 10s;
constexpr auto kDrainTimeout = 2s;
constexpr auto kCloseTimeout = 3s;
// The whole run, far beyond what a healthy server needs.
constexpr unsigned kRunBoundSeconds = 100;
constexpr std::size_t kMaxMessage = 1 << 20;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "bench_signaling_load: %s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// xoshiro256**: ids and masking keys need to be distinct, not secret.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (auto& s : s_) {
      seed += 0x9e3779b97f4a7c15ull;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      s = z ^ (z >> 31);
    }
  }
  std::uint64_t next() {
    std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

// A version-4 UUID in its 36-character text form.
void append_uuid(std::string& out, Rng& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint8_t b[16];
  std::uint64_t hi = rng.next(), lo = rng.next();
  std::memcpy(b, &hi, 8);
  std::memcpy(b + 8, &lo, 8);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// One client frame (FIN set, masked as a client must) appended to `out`.
void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload, Rng& rng) {
  std::size_t n = payload.size();
  out += static_cast<char>(0x80 | opcode);
  if (n < 126) {
    out += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  std::uint32_t key = static_cast<std::uint32_t>(rng.next());
  unsigned char mask[4];
  std::memcpy(mask, &key, 4);
  out.append(reinterpret_cast<const char*>(mask), 4);
  std::size_t at = out.size();
  out.resize(at + n);
  char* dst = out.data() + at;
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
}

// --- latency histogram ----------------------------------------------------------------------

// 1 µs buckets up to 1 s, then one bucket for everything slower: exact enough for p50/p99 and
// bounded in memory however many texts a phase relays.
class Latencies {
 public:
  static constexpr std::size_t kBuckets = 1'000'000;
  Latencies() : counts_(kBuckets + 1) {}
  void add(std::int64_t ns) {
    std::int64_t us = ns < 0 ? 0 : ns / 1000;
    ++counts_[us < static_cast<std::int64_t>(kBuckets) ? static_cast<std::size_t>(us) : kBuckets];
    ++total_;
  }
  void merge(const Latencies& other) {
    for (std::size_t i = 0; i <= kBuckets; ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
  }
  void clear() {
    std::fill(counts_.begin(), counts_.end(), 0);
    total_ = 0;
  }
  std::uint64_t total() const { return total_; }
  // Milliseconds at quantile q (upper edge of its bucket).
  double quantile_ms(double q) const {
    if (total_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total_ - 1));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i <= kBuckets; ++i) {
      seen += counts_[i];
      if (seen > rank) return static_cast<double>(i + 1) / 1000.0;
    }
    return static_cast<double>(kBuckets) / 1000.0;
  }

 private:
  std::vector<std::uint32_t> counts_;
  std::uint64_t total_ = 0;
};

// --- workers --------------------------------------------------------------------------------

struct Worker {
  explicit Worker(std::uint64_t seed) : rng(seed) {}

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread;
  Rng rng;
  std::string scratch;
  // Written on the worker's thread only; read by the main thread after a round trip through the
  // worker's queue.
  Latencies latencies;
  std::uint64_t counted = 0;    // texts received within the phase window
  std::int64_t window_end = 0;  // steady ns
  // Read by the main thread while the worker runs, to know when a phase has drained.
  std::atomic<std::uint64_t> expected{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> failures{0};
  std::uint64_t errors = 0;
  std::string first_error;

  void note_error(std::string_view text) {
    if (errors++ == 0) first_error = text;
  }
};

// Runs `fn` on the worker's thread and waits for it.
template <class F>
void run_on(Worker& w, F&& fn) {
  std::promise<void> done;
  asio::post(w.io, [&] {
    fn();
    done.set_value();
  });
  if (done.get_future().wait_for(kCloseTimeout * 2) != std::future_status::ready)
    die("a generator thread did not answer");
}

std::atomic<int> g_open{0};

struct Target {
  tcp::endpoint endpoint;
  std::string host_header;
  std::string path;
};

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string websocket_accept(const std::string& key) {
  std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

// The value of a response header (name in lower case), spaces around it dropped.
std::string header_value(const std::string& response, std::string_view name) {
  std::string lower = response;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto at = lower.find("\r\n" + std::string(name) + ":");
  if (at == std::string::npos) return {};
  auto begin = response.find_first_not_of(' ', at + 3 + name.size());
  auto end = response.find('\r', begin);
  std::string value = response.substr(begin, end - begin);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

// One WebSocket client connection, living on one worker's thread.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(Worker& worker) : worker_(worker), socket_(worker.io), timer_(worker.io), guard_(worker.io) {}

  Worker& worker() { return worker_; }
  const std::string& room() const { return room_; }

  // Connects, upgrades and registers; throws with a reason on failure or after kSetupTimeout.
  asio::awaitable<void> open(const Target& target, std::string register_text) {
    auto self = shared_from_this();
    guard_.expires_after(kSetupTimeout);
    guard_.async_wait([self](boost::system::error_code ec) {
      if (ec) return;
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
    try {
      co_await socket_.async_connect(target.endpoint, asio::use_awaitable);
      socket_.set_option(tcp::no_delay(true));
      unsigned char raw_key[16];
      for (int i = 0; i < 2; ++i) {
        std::uint64_t r = worker_.rng.next();
        std::memcpy(raw_key + 8 * i, &r, 8);
      }
      std::string key = base64(raw_key, sizeof raw_key);
      std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: " + target.host_header +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                            "\r\nSec-WebSocket-Version: 13\r\n\r\n";
      co_await asio::async_write(socket_, asio::buffer(request), asio::use_awaitable);
      asio::streambuf head;
      std::size_t header_bytes =
          co_await asio::async_read_until(socket_, head, "\r\n\r\n", asio::use_awaitable);
      std::string all(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
      std::string response = all.substr(0, header_bytes);
      if (!response.starts_with("HTTP/1.1 101"))
        throw std::runtime_error("upgrade refused: " + response.substr(0, response.find('\r')));
      if (header_value(response, "sec-websocket-accept") != websocket_accept(key))
        throw std::runtime_error("upgrade answered without the right Sec-WebSocket-Accept");
      // Frames that arrived with the response's head.
      take_bytes(std::string_view(all).substr(header_bytes));

      std::string frame;
      append_frame(frame, 0x1, register_text, worker_.rng);
      co_await asio::async_write(socket_, asio::buffer(frame), asio::use_awaitable);
      while (!registered_) {
        if (!parse_frames()) throw std::runtime_error("bad frame or closed before \"registered\"");
        if (!refusal_.empty()) throw std::runtime_error("register refused: " + refusal_);
        if (registered_) break;
        ensure_room();
        std::size_t n = co_await socket_.async_read_some(
            asio::buffer(rbuf_.data() + rlen_, rbuf_.size() - rlen_), asio::use_awaitable);
        rlen_ += n;
      }
    } catch (const boost::system::system_error& e) {
      guard_.cancel();
      throw std::runtime_error(timed_out_ ? "timed out" : e.code().message());
    }
    guard_.cancel();
    g_open.fetch_add(1);
    read();
  }

  // Queues one text; it leaves with the current write or starts one.
  void send_text(std::string_view text) {
    append_frame(pending_, 0x1, text, worker_.rng);
    if (!writing_) flush();
  }

  // The number of other members that receive what this connection sends.
  void set_fanout(std::uint32_t n) { fanout_ = n; }

  // Phase 1: `count` texts every `period`, the first at `first`, until `end`.
  void schedule(Clock::time_point first, Clock::duration period, int count, std::string_view type,
                const std::string* payload, Clock::time_point end) {
    next_ = first;
    period_ = period;
    burst_ = count;
    type_ = type;
    payload_ = payload;
    end_ = end;
    arm();
  }

  // Phase 2: this connection sends to `receiver` with at most kWindow texts in flight.
  void pump_to(Conn* receiver, const std::string* payload, Clock::time_point end) {
    receiver->feeder_ = this;
    payload_ = payload;
    type_ = "ice-candidate";
    end_ = end;
    credit_ = kWindow;
    pump();
  }

  void close() {
    timer_.cancel();
    if (closing_ || !socket_.is_open()) return;
    closing_ = true;
    append_frame(pending_, 0x8, std::string_view("\x03\xe8", 2), worker_.rng);
    if (!writing_) flush();
    guard_.expires_after(kCloseTimeout);
    guard_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->shut();
    });
  }

 private:
  void send_message(std::string_view type, const std::string& payload) {
    std::string& text = worker_.scratch;
    text.clear();
    text += "{\"id\":\"";
    append_uuid(text, worker_.rng);
    text += "\",\"ts\":";
    append_int(text, wall_ms());
    text += ",\"type\":\"";
    text += type;
    text += "\",\"payload\":";
    text += payload;
    text += ",\"sent\":";
    append_int(text, now_ns());
    text += '}';
    send_text(text);
    worker_.expected.fetch_add(fanout_, std::memory_order_relaxed);
  }

  void arm() {
    if (next_ >= end_) return;
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      for (int i = 0; i < self->burst_; ++i) self->send_message(self->type_, *self->payload_);
      self->next_ += self->period_;
      self->arm();
    });
  }

  void pump() {
    while (credit_ > 0 && !closing_ && Clock::now() < end_) {
      --credit_;
      send_message(type_, *payload_);
    }
  }

  void flush() {
    writing_ = true;
    std::swap(pending_, outgoing_);
    pending_.clear();
    asio::async_write(socket_, asio::buffer(outgoing_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) {
                          self->fail();
                          return;
                        }
                        if (!self->pending_.empty()) self->flush();
                      });
  }

  void read() {
    ensure_room();
    socket_.async_read_some(asio::buffer(rbuf_.data() + rlen_, rbuf_.size() - rlen_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              if (ec) {
                                if (!self->closing_) self->fail();
                                self->shut();
                                return;
                              }
                              self->rlen_ += n;
                              if (!self->parse_frames()) {
                                if (!self->closing_) self->fail();
                                self->shut();
                                return;
                              }
                              if (self->socket_.is_open()) self->read();
                            });
  }

  void fail() {
    if (!failed_) worker_.failures.fetch_add(1, std::memory_order_relaxed);
    failed_ = true;
  }

  void shut() {
    if (!socket_.is_open()) return;
    boost::system::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    guard_.cancel();
    g_open.fetch_sub(1);
  }

  void take_bytes(std::string_view bytes) {
    if (rbuf_.size() < rlen_ + bytes.size()) rbuf_.resize(rlen_ + bytes.size() + 65536);
    std::memcpy(rbuf_.data() + rlen_, bytes.data(), bytes.size());
    rlen_ += bytes.size();
  }

  void ensure_room() {
    if (rbuf_.size() - rlen_ < 16384) rbuf_.resize(std::max<std::size_t>(rbuf_.size() * 2, 65536));
  }

  // Handles every complete frame in the buffer; false on a protocol fault or a close frame.
  bool parse_frames() {
    const auto* p = reinterpret_cast<const unsigned char*>(rbuf_.data());
    std::size_t pos = 0;
    bool ok = true;
    while (rlen_ - pos >= 2) {
      std::size_t avail = rlen_ - pos;
      unsigned char b0 = p[pos], b1 = p[pos + 1];
      std::uint64_t len = b1 & 0x7f;
      std::size_t head = 2;
      if (len == 126) {
        if (avail < 4) break;
        len = (std::uint64_t{p[pos + 2]} << 8) | p[pos + 3];
        head = 4;
      } else if (len == 127) {
        if (avail < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[pos + 2 + i];
        head = 10;
      }
      if ((b1 & 0x80) || len > kMaxMessage) {
        ok = false;  // servers never mask
        break;
      }
      if (avail < head + len) {
        if (rbuf_.size() < head + len) rbuf_.resize(head + len + 65536);
        break;
      }
      std::string_view payload(rbuf_.data() + pos + head, len);
      pos += head + len;
      bool fin = b0 & 0x80;
      switch (b0 & 0x0f) {
        case 0x0:
          fragments_ += payload;
          if (fin) {
            on_text(fragments_);
            fragments_.clear();
          }
          break;
        case 0x1:
          if (fin) {
            on_text(payload);
          } else {
            fragments_.assign(payload);
          }
          break;
        case 0x8:
          ok = false;
          break;
        case 0x9:
          append_frame(pending_, 0xA, payload, worker_.rng);
          if (!writing_) flush();
          break;
        default:
          break;
      }
      if (!ok) break;
    }
    rlen_ -= pos;
    if (rlen_ > 0 && pos > 0) std::memmove(rbuf_.data(), rbuf_.data() + pos, rlen_);
    return ok;
  }

  void on_text(std::string_view text) {
    if (!registered_) {
      on_setup_text(text);
      return;
    }
    // Our own key is the last one; every other text (room notices) has none.
    auto at = text.rfind("\"sent\":");
    if (at == std::string_view::npos) {
      // A refused text would make the load lighter than it claims to be.
      if (text.find("\"type\":\"error\"") != std::string_view::npos) worker_.note_error(text);
      return;
    }
    std::int64_t sent = 0;
    auto digits = text.substr(at + 7);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), sent).ec != std::errc{}) return;
    std::int64_t now = now_ns();
    worker_.latencies.add(now - sent);
    if (now <= worker_.window_end) ++worker_.counted;
    worker_.received.fetch_add(1, std::memory_order_relaxed);
    if (feeder_) {
      ++feeder_->credit_;
      feeder_->pump();
    }
  }

  void on_setup_text(std::string_view text) {
    auto message = protocol::Message::from_json(text);
    if (!message) return;
    if (auto* reg = std::get_if<protocol::RegisteredPayload>(&message->body)) {
      room_ = reg->room;
      registered_ = true;
    } else if (auto* error = std::get_if<protocol::ErrorPayload>(&message->body)) {
      refusal_ = error->code + ": " + error->message;
    }
  }

  Worker& worker_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer guard_;
  bool timed_out_ = false;
  bool registered_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool failed_ = false;
  std::string room_;
  std::string refusal_;
  std::string pending_, outgoing_;
  std::vector<char> rbuf_ = std::vector<char>(65536);
  std::size_t rlen_ = 0;
  std::string fragments_;
  std::uint32_t fanout_ = 0;
  // Timed sending.
  Clock::time_point next_{}, end_{};
  Clock::duration period_{};
  int burst_ = 0;
  std::string_view type_;
  const std::string* payload_ = nullptr;
  // Windowed sending.
  Conn* feeder_ = nullptr;
  std::uint32_t credit_ = 0;
};

// --- the run --------------------------------------------------------------------------------

struct Server {
  int pid;
  long tick = sysconf(_SC_CLK_TCK);

  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    if (close == std::string::npos) die("server process " + std::to_string(pid) + " is gone");
    std::istringstream fields(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
      if (i == 11) utime = std::stoull(field);
      if (i == 12) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(tick);
  }

  double peak_rss_mib() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }
};

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

double thread_cpu_seconds(std::thread& t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class Run {
 public:
  Run(Target target, Server server, std::string label)
      : target_(std::move(target)), server_(server), label_(std::move(label)) {
    std::random_device seed;
    for (int i = 0; i < kThreads; ++i)
      workers_.push_back(std::make_unique<Worker>((std::uint64_t{seed()} << 32) | seed()));
    for (auto& w : workers_) w->thread = std::thread([&io = w->io] { io.run(); });
    stats_ =
        lumora::json::to_json(protocol::StatsPayload{3.5, 8000, 0, 60, "hw", std::nullopt, std::nullopt});
    candidate_ = lumora::json::to_json(protocol::IceCandidatePayload{
        "candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host", "0", 0, std::nullopt});
  }

  ~Run() {
    for (auto& w : workers_) w->guard.reset();
    for (auto& w : workers_) w->io.stop();
    for (auto& w : workers_) w->thread.join();
    conns_.clear();
  }

  // `count` rooms of one "pc" and `tvs_per_room` "tv"s on the pc's worker, all registered; the
  // "tv"s of room r are tvs[r * tvs_per_room ...].
  std::pair<std::vector<std::shared_ptr<Conn>>, std::vector<std::shared_ptr<Conn>>> open_rooms(
      int count, int tvs_per_room) {
    std::vector<std::shared_ptr<Conn>> pcs, tvs;
    for (int r = 0; r < count; ++r) pcs.push_back(make_conn(*workers_[r % kThreads]));
    open_all(pcs, protocol::Role::pc, {});
    std::vector<std::string> rooms;
    for (int r = 0; r < count; ++r)
      for (int t = 0; t < tvs_per_room; ++t) {
        tvs.push_back(make_conn(pcs[r]->worker()));
        rooms.push_back(pcs[r]->room());
      }
    open_all(tvs, protocol::Role::tv, rooms);
    std::this_thread::sleep_for(500ms);
    return {std::move(pcs), std::move(tvs)};
  }

  void rooms_phase() {
    auto [pcs, tvs] = open_rooms(kRooms, kTvsPerRoom);

    auto [start, end] = begin_window();
    // Senders start spread evenly over one period, as independent devices would.
    for (int r = 0; r < kRooms; ++r) {
      auto& pc = pcs[r];
      run_on(pc->worker(), [&, r] {
        pc->set_fanout(kTvsPerRoom);
        pc->schedule(start + Clock::duration(1s) * r / kRooms, 1s, 5, "ice-candidate", &candidate_, end);
        for (int t = 0; t < kTvsPerRoom; ++t) {
          int i = r * kTvsPerRoom + t;
          auto& tv = tvs[i];
          tv->set_fanout(kTvsPerRoom);
          tv->schedule(start + Clock::duration(500ms) * i / (kRooms * kTvsPerRoom), 500ms, 1, "stats",
                       &stats_, end);
        }
      });
    }
    finish_window("400 conns, 50 rooms", start, end, [] {});
    close_all();
  }

  void throughput_phase() {
    auto [pcs, tvs] = open_rooms(kPairs, 1);

    auto [start, end] = begin_window();
    finish_window("throughput, " + std::to_string(kPairs) + " pairs", start, end, [&, end = end] {
      for (int p = 0; p < kPairs; ++p)
        asio::post(pcs[p]->worker().io, [pc = pcs[p].get(), tv = tvs[p].get(), this, end] {
          pc->set_fanout(1);
          pc->pump_to(tv, &candidate_, end);
        });
    });
    close_all();
  }

 private:
  std::shared_ptr<Conn> make_conn(Worker& w) {
    auto c = std::make_shared<Conn>(w);
    conns_.push_back(c);
    return c;
  }

  // Opens every connection at once; `rooms` names the room each joins (none: each creates one).
  void open_all(std::vector<std::shared_ptr<Conn>>& conns, protocol::Role role,
                const std::vector<std::string>& rooms) {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t done = 0;
    std::string error;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      protocol::RegisterPayload reg{role,
                                    lumora::Uuid::new_v4(),
                                    role == protocol::Role::pc ? "pc" : "tv",
                                    rooms.empty() ? std::nullopt : std::optional(rooms[i]),
                                    std::nullopt,
                                    std::nullopt};
      std::string text = protocol::Message::create(reg).to_json();
      auto& c = conns[i];
      asio::co_spawn(c->worker().io, c->open(target_, std::move(text)), [&](std::exception_ptr e) {
        std::lock_guard lock(mutex);
        if (e && error.empty()) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            error = x.what();
          }
        }
        ++done;
        cv.notify_one();
      });
    }
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, kSetupTimeout + 2s, [&] { return done == conns.size(); }))
      die("connections did not open in time");
    if (!error.empty()) die("a connection failed to register: " + error);
  }

  std::pair<Clock::time_point, Clock::time_point> begin_window() {
    auto start = Clock::now() + 100ms;
    auto end = start + kPhase;
    std::int64_t end_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
    for (auto& w : workers_)
      run_on(*w, [&] {
        w->latencies.clear();
        w->counted = 0;
        w->window_end = end_ns;
        w->expected = 0;
        w->received = 0;
      });
    return {start, end};
  }

  // Measures from `start` to `end`; `kick` starts what is not started by timers.
  void finish_window(const std::string& phase, Clock::time_point start, Clock::time_point end,
                     const std::function<void()>& kick) {
    std::this_thread::sleep_until(start);
    double server0 = server_.cpu_seconds(), gen0 = process_cpu_seconds();
    std::vector<double> threads0;
    for (auto& w : workers_) threads0.push_back(thread_cpu_seconds(w->thread));
    kick();
    std::this_thread::sleep_until(end);
    double server1 = server_.cpu_seconds(), gen1 = process_cpu_seconds();
    double busiest = 0;
    for (std::size_t i = 0; i < workers_.size(); ++i)
      busiest = std::max(busiest, thread_cpu_seconds(workers_[i]->thread) - threads0[i]);
    double wall = std::chrono::duration<double>(end - start).count();

    // Texts still in flight at the end count toward latency, not toward the rate.
    auto drain_until = Clock::now() + kDrainTimeout;
    auto totals = [&] {
      std::uint64_t expected = 0, received = 0;
      for (auto& w : workers_) {
        expected += w->expected.load();
        received += w->received.load();
      }
      return std::pair{expected, received};
    };
    while (totals().second < totals().first && Clock::now() < drain_until) std::this_thread::sleep_for(5ms);

    Latencies all;
    std::uint64_t counted = 0, failures = 0, errors = 0;
    std::string first_error;
    for (auto& w : workers_)
      run_on(*w, [&] {
        all.merge(w->latencies);
        counted += w->counted;
        failures += w->failures.load();
        errors += w->errors;
        if (first_error.empty()) first_error = w->first_error;
        w->errors = 0;
        w->first_error.clear();
      });
    auto [expected, received] = totals();
    if (received < expected)
      std::fprintf(stderr, "%s, %s: %llu of %llu relayed texts did not arrive\n", label_.c_str(),
                   phase.c_str(), static_cast<unsigned long long>(expected - received),
                   static_cast<unsigned long long>(expected));
    if (failures > 0)
      std::fprintf(stderr, "%s, %s: %llu connections failed\n", label_.c_str(), phase.c_str(),
                   static_cast<unsigned long long>(failures));
    if (errors > 0)
      std::fprintf(stderr, "%s, %s: the server refused %llu texts, first: %s\n", label_.c_str(),
                   phase.c_str(), static_cast<unsigned long long>(errors), first_error.c_str());
    double cpu = server1 - server0;
    std::printf("| %s | %s | %.0f | %.3f | %.3f | %.2f | %.0f | %.1f | %.2f | %.0f |\n", label_.c_str(),
                phase.c_str(), static_cast<double>(counted) / wall, all.quantile_ms(0.50),
                all.quantile_ms(0.99), cpu, cpu > 0 ? static_cast<double>(counted) / cpu : 0.0,
                server_.peak_rss_mib(), gen1 - gen0, 100.0 * busiest / wall);
    std::fflush(stdout);
  }

  void close_all() {
    for (auto& c : conns_) asio::post(c->worker().io, [c] { c->close(); });
    auto until = Clock::now() + kCloseTimeout + 1s;
    while (g_open.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  }

  Target target_;
  Server server_;
  std::string label_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::string stats_, candidate_;
};

// "ws://HOST:PORT/PATH", HOST resolving to loopback only.
Target parse_target(std::string_view text) {
  auto url = lumora::read_ws_url(text);
  if (!url) die(std::string(url.error().text()));
  if (url->tls) die("the URL must start with ws://");
  if (!url->port) die("the URL needs a port");
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(url->host, std::to_string(*url->port), ec);
  if (ec || results.empty()) die("cannot resolve " + url->authority + ": " + ec.message());
  tcp::endpoint endpoint = results.begin()->endpoint();
  if (!endpoint.address().is_loopback())
    die("refusing a non-loopback target: " + endpoint.address().to_string());
  return {endpoint, url->authority, url->target};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_signaling_load WS_URL SERVER_PID LABEL\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // The default action of SIGALRM ends the process: the run is bounded even if a wait is not.
  alarm(kRunBoundSeconds);
  Target target = parse_target(argv[1]);
  Server server{std::stoi(argv[2])};
  server.cpu_seconds();
  Run run(std::move(target), server, argv[3]);
  run.rooms_phase();
  run.throughput_phase();
  return 0;
}
