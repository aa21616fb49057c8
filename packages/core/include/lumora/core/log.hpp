#pragma once
// Structured logging: a level, a target (the module path, e.g. "lumora_signaling::ws"), a
// message and named fields, printed as one human-readable line on standard output:
//
//   2026-12-16T06:30:00.123456Z  INFO lumora_signaling::ws: ws connect room=123456 peer_id=...
//
// The filter comes from LUMORA_LOG ("info,lumora_signaling=debug,lumora_media_core::capture=trace",
// "off" silences a target); "info" when unset or invalid. Use the LUMORA_* macros below: they skip
// formatting the fields when the level is filtered out.

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumora::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

struct Field {
  std::string key;
  std::string value;

  template <class T>
  Field(std::string_view k, const T& v) : key(k), value(to_text(v)) {}

 private:
  template <class T>
  static std::string to_text(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, bool>) {
      return v ? "true" : "false";
    } else {
      return fmt::format("{}", v);
    }
  }
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// Parses a filter such as "info,lumora_signaling=debug". Returns nothing when any directive is
// invalid.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  static Filter default_filter();  // "info"
  bool enabled(Level level, std::string_view target) const;

 private:
  Level default_level_ = Level::info;
  std::vector<std::pair<std::string, Level>> targets_;  // longest first
};

// Applies LUMORA_LOG (done lazily on first use too).
void init_from_env();
// Replaces the filter (tests).
void set_filter(const Filter& filter);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields);

// The line as printed, without the time stamp prefix: "INFO target: message k=v".
std::string format_record(const Record& record);
// The line as printed, with the time stamp of now in front.
std::string format_line(const Record& record);

// While alive, every record that passes the filter is also handed to `sink` (tests use it to
// assert on log output). Sinks run under the logger's lock: keep them short.
class ScopedSink {
 public:
  explicit ScopedSink(std::function<void(const Record&)> sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::uint64_t id_;
};

// Collects records into a vector; thread-safe.
class Capture {
 public:
  Capture();
  std::vector<Record> records() const;
  // All formatted lines joined by "\n".
  std::string text() const;
  bool contains(std::string_view needle) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  ScopedSink sink_;
};

}  // namespace lumora::log

#define LUMORA_LOG_AT(level, target, message, ...)                                   \
  do {                                                                               \
    if (::lumora::log::enabled((level), (target)))                                   \
      ::lumora::log::write((level), (target), (message), {__VA_ARGS__});             \
  } while (0)

#define LUMORA_TRACE(target, message, ...) \
  LUMORA_LOG_AT(::lumora::log::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LUMORA_DEBUG(target, message, ...) \
  LUMORA_LOG_AT(::lumora::log::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LUMORA_INFO(target, message, ...) \
  LUMORA_LOG_AT(::lumora::log::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LUMORA_WARN(target, message, ...) \
  LUMORA_LOG_AT(::lumora::log::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LUMORA_ERROR(target, message, ...) \
  LUMORA_LOG_AT(::lumora::log::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
