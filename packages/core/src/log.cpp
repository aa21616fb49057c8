/*
 * Filters log records by target and level, prints them as escaped single lines and hands them to
 * registered sinks. The macros ask enabled() first, and write() then decides again under the lock
 * before it prints and calls the sinks. Filter, sinks and output logger live in one process-wide
 * state guarded by one mutex, which is held while sinks run. A sink must therefore not log or
 * register another sink: the mutex is not recursive.
 */
#include "lumora/core/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>

#include "lumora/core/text.hpp"

namespace lumora::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F may have.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

struct State {
  std::mutex mutex;
  Filter filter = Filter::default_filter();
  std::map<std::uint64_t, std::function<void(const Record&)>> sinks;
  std::uint64_t next_sink = 1;
  std::shared_ptr<spdlog::logger> out;
  // Mirrors whether `sinks` is non-empty, so that enabled() can look without taking the mutex.
  std::atomic<bool> has_sinks{false};

  State() {
    out = std::make_shared<spdlog::logger>("lumora", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    // The line arrives complete with its own time stamp and level, so spdlog adds nothing.
    out->set_pattern("%v");
    out->set_level(spdlog::level::trace);
    out->flush_on(spdlog::level::trace);
    if (const char* env = std::getenv("LUMORA_LOG")) {
      if (auto f = Filter::parse(env)) filter = *f;
    }
  }
};

// Never destroyed: the shared pool is joined by its own static destructor, so its workers still
// run, and may log, while the statics made after the pool are destroyed at exit.
State& state() {
  static State& s = *new State;
  return s;
}

std::string timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // The part below one second, taken from the same instant as the calendar fields: 1,500,000 µs
  // since the epoch leaves 500000.
  auto us = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
    case Level::off:
      return "OFF";
  }
  return "?";
}

// Splits at commas and skips blank directives. A level name is tried before a target, so a bare
// "debug" sets the default level; when several do, the last one wins. One bad directive rejects
// the whole text.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  bool any = false;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view d = trim_white_space(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(d)) {
        f.default_level_ = *lvl;
      } else if (valid_target(d)) {
        f.targets_.emplace_back(std::string(d), Level::trace);  // a bare target enables everything
      } else {
        return std::nullopt;
      }
    } else {
      auto target = trim_white_space(d.substr(0, eq));
      auto lvl = parse_level(trim_white_space(d.substr(eq + 1)));
      if (!lvl || !valid_target(target)) return std::nullopt;
      f.targets_.emplace_back(std::string(target), *lvl);
    }
    any = true;
  }
  // Text of only commas and blanks counts as invalid, so callers keep the default filter.
  if (!any) return std::nullopt;
  // Longest first makes the first match in enabled() the most specific one. The sort is stable, so
  // of two directives for the same target the earlier one wins.
  std::stable_sort(f.targets_.begin(), f.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

Filter Filter::default_filter() { return Filter{}; }

bool Filter::enabled(Level level, std::string_view target) const {
  // Without this check a record at `off` would pass each threshold, since it is the highest value.
  if (level == Level::off) return false;
  for (const auto& [prefix, lvl] : targets_) {
    // A prefix matches only whole path segments: "lumora" covers "lumora::ws" but not
    // "lumora_media". With "lumora=warn,lumora::ws=debug", the target "lumora::ws::peer" gets
    // debug. A threshold of `off` lies above the real levels and so silences the target.
    if (target.starts_with(prefix) &&
        (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"))) {
      return level >= lvl;
    }
  }
  return level >= default_level_;
}

// Reads the variable again even if the state already exists, which also replaces a filter put in
// place by set_filter().
void init_from_env() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  const char* env = std::getenv("LUMORA_LOG");
  auto f = env ? Filter::parse(env) : std::nullopt;
  s.filter = f ? *f : Filter::default_filter();
}

void set_filter(const Filter& filter) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.filter = filter;
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  // With a sink registered the filter cannot rule a record out here, because sinks also get hidden
  // records; write() sorts them out.
  if (s.has_sinks.load(std::memory_order_relaxed)) return level != Level::off;
  std::lock_guard lock(s.mutex);
  return s.filter.enabled(level, target);
}

namespace {

// C0 controls and DEL as escapes, so that no text from a peer can end the line or drive the
// terminal that shows it. Everything else, UTF-8 included, is kept byte for byte.
bool is_control(char c) {
  // As a signed char, UTF-8 bytes from 0x80 up would be negative and pass for controls.
  auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

void append_escaped(std::string& out, char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (is_control(c)) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    return;
  }
  out += c;
}

void append_plain(std::string& out, std::string_view text) {
  for (char c : text) append_escaped(out, c);
}

}  // namespace

std::string format_record(const Record& r) {
  // Right-aligned to five columns, the longest level name, so targets line up: " INFO", "ERROR".
  std::string line = fmt::format("{:>5} ", level_name(r.level));
  append_plain(line, r.target);
  line += ": ";
  append_plain(line, r.message);
  for (const auto& f : r.fields) {
    line += ' ';
    append_plain(line, f.key);
    line += '=';
    // Quotes keep field borders readable: an empty value prints as key="", and a value holding a
    // blank, a quote or "=" cannot look like the next field.
    bool quote = f.value.empty() || f.value.find_first_of(" \"=") != std::string::npos ||
                 std::any_of(f.value.begin(), f.value.end(), is_control);
    if (!quote) {
      line += f.value;
      continue;
    }
    line += '"';
    for (char c : f.value) {
      // Inside quotes, the quote and the backslash get a backslash of their own: say "hi" prints
      // as "say \"hi\"".
      if (c == '"' || c == '\\') line += '\\';
      append_escaped(line, c);
    }
    line += '"';
  }
  return line;
}

std::string format_line(const Record& r) { return timestamp() + " " + format_record(r); }

void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  auto& s = state();
  Record r{level, std::string(target), std::string(message), std::move(fields)};
  // Held through printing and the sinks, so both see records in the same order.
  std::lock_guard lock(s.mutex);
  if (!s.filter.enabled(level, target)) {
    // Sinks see everything up to debug so tests can assert on records the filter hides.
    if (s.sinks.empty() || level < Level::debug) return;
    for (auto& [id, sink] : s.sinks) sink(r);
    return;
  }
  // The line is passed as an argument, so braces in a message are not read as format placeholders.
  s.out->info("{}", format_line(r));
  for (auto& [id, sink] : s.sinks) sink(r);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  write(level, target, message, std::vector<Field>(fields));
}

ScopedSink::ScopedSink(std::function<void(const Record&)> sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  id_ = s.next_sink++;
  s.sinks.emplace(id_, std::move(sink));
  s.has_sinks.store(true);
}

// Taking the lock waits for a running sink call, so the callback is not called again once this
// returns.
ScopedSink::~ScopedSink() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.sinks.erase(id_);
  s.has_sinks.store(!s.sinks.empty());
}

// `sink_` is the last member: it registers after the mutex and vector exist and unregisters before
// they go. The callback takes the capture's mutex inside the logger's, so no method here may log
// while holding its own.
Capture::Capture()
    : sink_([this](const Record& r) {
        std::lock_guard lock(mutex_);
        records_.push_back(r);
      }) {}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::string Capture::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& r : records_) {
    if (!out.empty()) out += '\n';
    out += format_record(r);
  }
  return out;
}

// Searches the joined lines, so the needle must be in printed form, with escapes and quotes, and
// may span fields.
bool Capture::contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

}  // namespace lumora::log
