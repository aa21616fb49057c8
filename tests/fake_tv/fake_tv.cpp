/*
 * Starts a Python child process that plays the TV, then answers questions about it from the
 * journal file it writes. The constructor blocks until the child prints its port, so a constructed
 * object has a port to connect to. The queries build on one another: journal() rereads the file on
 * each call, events() filters that, and wait_for() and received() use events(). The two openssl
 * helpers run the external program and throw on failure.
 */
#include "fake_tv.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumora::testing {

FakeTv::FakeTv(FakeTvOptions options) : journal_(dir_.path() / "journal.jsonl"), tls_(options.tls) {
  auto scenario = dir_.path() / "scenario.json";
  // The temporary stream closes at the end of this statement, so the scenario is fully on disk
  // before the child starts.
  std::ofstream(scenario) << options.scenario;
  std::vector<std::string> argv{"/usr/bin/python3", LUMORA_FAKE_TV,    "--host",     options.host,
                                "--journal",        journal_.string(), "--scenario", scenario.string()};
  if (options.tls) {
    argv.push_back("--tls");
    if (!options.cert) {
      make_certificate(dir_.path(), "tv");
      options.cert = dir_.path() / "tv.pem";
      options.key = dir_.path() / "tv.key";
    }
    cert_ = *options.cert;
    key_ = *options.key;
    argv.insert(argv.end(), {"--cert", cert_.string(), "--key", key_.string()});
  }
  if (options.pointer_plain) argv.push_back("--pointer-plain");
  if (options.ssdp_uuid)
    argv.insert(argv.end(),
                {"--ssdp", "--ssdp-uuid", *options.ssdp_uuid, "--ssdp-server", options.ssdp_server});
  process_.emplace(argv, ProcessOptions{.capture_stdout = true});
  // Python and its websockets module start in well under a second on an idle machine, but a
  // machine that builds and tests in parallel can hold them back for many seconds.
  auto line = process_->read_line(std::chrono::seconds(60));
  // The first line of output must be a JSON object with an unsigned "port", such as {"port":
  // 40123}; other output throws with the line in the message.
  if (!line) throw std::runtime_error("the fake TV did not start");
  auto ready = json::parse(*line);
  const json::Object* object = ready ? ready->as_object() : nullptr;
  const json::Value* port = object ? object->find("port") : nullptr;
  if (!port || !port->as_uint()) throw std::runtime_error("the fake TV printed no port: " + *line);
  port_ = static_cast<std::uint16_t>(*port->as_uint());
}

std::vector<json::Value> FakeTv::journal() const {
  std::vector<json::Value> entries;
  std::ifstream in(journal_);
  std::string line;
  // A line still being written has no line feed yet and is left for the next look.
  while (std::getline(in, line)) {
    // getline sets eof only when it ran out of file before a line feed, which marks the unfinished
    // last line.
    if (in.eof()) break;
    if (auto value = json::parse(line)) entries.push_back(std::move(*value));
  }
  return entries;
}

std::vector<json::Value> FakeTv::events(std::string_view event, std::string_view endpoint) const {
  std::vector<json::Value> out;
  for (auto& entry : journal()) {
    if (text_of(entry, "event") != event) continue;
    // An entry without an endpoint reads as "" here, so it matches only when the caller names
    // none.
    if (!endpoint.empty() && text_of(entry, "endpoint") != endpoint) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

bool FakeTv::wait_for(std::string_view event, std::string_view endpoint, std::size_t count,
                      std::chrono::milliseconds timeout) const {
  // Counts from the start of the journal, not from this call: to wait for a second "recv" after
  // one was seen, pass 2.
  return wait_until([&] { return events(event, endpoint).size() >= count; }, timeout);
}

std::vector<json::Value> FakeTv::received() const {
  std::vector<json::Value> out;
  // Texts that aren't JSON are dropped, so this can be shorter than the list of events.
  for (const auto& entry : events("recv", "ssap")) {
    if (auto value = json::parse(text_of(entry, "text"))) out.push_back(std::move(*value));
  }
  return out;
}

std::string openssl_fingerprint(const std::filesystem::path& cert) {
  auto out = run({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert.string()}).out;
  auto eq = out.find('=');
  // A SHA-256 digest is 32 bytes: 64 hex digits and 31 colons make 95 characters, and the '='
  // before them makes 96.
  if (eq == std::string::npos || out.size() < eq + 96) throw std::runtime_error("openssl printed: " + out);
  return out.substr(eq + 1, 95);
}

void make_certificate(const std::filesystem::path& dir, const std::string& name) {
  auto result = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", (dir / (name + ".key")).string(), "-out",
                     (dir / (name + ".pem")).string(), "-subj", "/CN=LG webOS TV", "-days", "30"},
                    {.quiet = true});
  if (result.status != 0) throw std::runtime_error("openssl req failed");
}

std::string text_of(const json::Value& entry, std::string_view key) {
  const json::Object* object = entry.as_object();
  const json::Value* value = object ? object->find(key) : nullptr;
  const std::string* text = value ? value->as_string() : nullptr;
  return text ? *text : std::string();
}

}  // namespace lumora::testing
