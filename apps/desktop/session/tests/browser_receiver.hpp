#pragma once
// Test-only: the receivers' programs as the end-to-end tests and the session benchmark drive them.
// `JsonLines` runs a program that reports in JSON lines; `Browser` is headless Chromium through
// the page driver browser/receiver.mjs, which loads the receiver page browser/index.html that a
// session's own signaling server serves.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumora/core/channel.hpp"
#include "lumora/protocol/json.hpp"
#include "lumora/testing/process.hpp"
#include "receiver_host.hpp"

namespace lumora::session::test {

using namespace std::chrono_literals;

inline const json::Object& object(const json::Value& v) { return *v.as_object(); }
inline std::string text(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->as_string() ? *v->as_string() : std::string();
}
inline double number(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v) return -1;
  if (auto u = v->as_uint()) return static_cast<double>(*u);
  if (auto s = v->as_sint()) return static_cast<double>(*s);
  if (auto r = v->as_real()) return *r;
  return -1;
}

inline bool is_type(const json::Object& o, std::string_view type) { return text(o, "type") == type; }
inline bool is_event(const json::Object& o, std::string_view name) { return text(o, "event") == name; }

// A program whose standard output is JSON lines among others (log lines, kept for the failure
// report). A thread of its own reads the output all the time, so that the program never blocks on
// a full pipe while the test looks elsewhere.
class JsonLines {
 public:
  JsonLines(std::string name, std::vector<std::string> argv, testing::ProcessOptions options = {})
      : name_(std::move(name)), process_(std::move(argv), with_capture(std::move(options))) {
    reader_ = std::thread([this] {
      while (!stop_) {
        if (auto line = process_.read_line(100ms)) {
          lines_->send(std::move(*line));
        } else {
          std::this_thread::sleep_for(20ms);  // at the end of the output read_line returns at once
        }
      }
    });
  }
  ~JsonLines() {
    stop_ = true;
    reader_.join();
  }

  // The next JSON object within `timeout`, or nothing.
  std::optional<json::Value> next(std::chrono::steady_clock::duration timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto line = lines_->recv_for(end - std::chrono::steady_clock::now());
      if (!line) return std::nullopt;
      if (line->starts_with("{")) {
        if (auto v = json::parse(*line); v && v->as_object()) {
          seen_.push_back(*line);
          return std::move(*v);
        }
      }
      other_.push_back(*line);
    }
    return std::nullopt;
  }
  // Objects until one satisfies `done` (returned) or `timeout` passes; every object read goes to
  // `each` first.
  std::optional<json::Value> until(const std::function<bool(const json::Object&)>& done,
                                   std::chrono::steady_clock::duration timeout = 20s,
                                   const std::function<void(const json::Object&)>& each = {}) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (auto v = next(end - std::chrono::steady_clock::now())) {
      if (each) each(object(*v));
      if (done(object(*v))) return v;
    }
    return std::nullopt;
  }
  // Everything the program printed so far, the lines not read yet included.
  std::string transcript() {
    while (auto line = lines_->try_recv()) {
      (line->starts_with("{") ? seen_ : other_).push_back(std::move(*line));
    }
    std::string out = name_ + ", JSON:\n";
    for (const auto& l : seen_) out += "  " + l + "\n";
    out += name_ + ", other lines:\n";
    for (const auto& l : other_) out += "  " + l + "\n";
    return out;
  }
  // The text of the last JSON object read, as the program wrote it.
  const std::string& last_line() const { return seen_.back(); }
  void terminate() { process_.terminate(); }
  std::optional<int> wait_for(std::chrono::milliseconds timeout) { return process_.wait_for(timeout); }

 private:
  static testing::ProcessOptions with_capture(testing::ProcessOptions o) {
    o.capture_stdout = true;
    return o;
  }
  std::string name_;
  testing::Process process_;
  SharedChannel<std::string> lines_ = make_channel<std::string>();
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::vector<std::string> seen_, other_;
};

// Chromium through the page driver, on the receiver's host. Launching it takes seconds: one browser
// serves many sessions, each `open` replacing the page (and with it its peer connection).
class Browser {
 public:
  Browser(const ReceiverHost& host, const std::filesystem::path& dir) {
    fifo_ = dir_.path() / "to-browser";
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    lines_.emplace("browser", host.inside({"node", dir.string() + "/receiver.mjs", fifo_.string()}),
                   testing::ProcessOptions{.env = {{"TMPDIR", dir_.path().string()}}});
    to_.open(fifo_);
  }
  ~Browser() {
    to_ << R"({"bye":true})"
        << "\n"
        << std::flush;
    to_.close();
    lines_->wait_for(10s);
  }
  bool ready() {
    return bool(lines_->until([](const auto& o) { return text(o, "type") == "ready"; }, 30s));
  }
  // Loads the receiver page; served with "?room=" it joins that room of the server that served it.
  void open(const std::string& url) { to_ << fmt::format(R"({{"open":"{}"}})", url) << "\n" << std::flush; }
  // Makes a page loaded without a room (its report "loaded") join `room` at `ws_url`.
  void join(const std::string& ws_url, const std::string& room) {
    to_ << fmt::format(R"({{"join":{{"url":"{}","room":"{}"}}}})", ws_url, room) << "\n" << std::flush;
  }
  JsonLines& out() { return *lines_; }

 private:
  testing::TempDir dir_;
  std::filesystem::path fifo_;
  std::optional<JsonLines> lines_;
  std::ofstream to_;
};

}  // namespace lumora::session::test
