/*
 * Gives the session's tests their far ends and their measuring tools. The scripted TV journals
 * each call and then answers with whatever the test put in its fields, while the WebSocket peer
 * and the certificate authority run real child processes and throw when their setup fails. The
 * peer's constructor consumes the port line, so later reads see just what the scenario prints. The
 * remaining helpers turn events, files, video and log records into values a test can compare.
 */
#include "support.hpp"

#include <fstream>
#include <sstream>

#include "lumora/core/log.hpp"
#include "lumora/protocol/json.hpp"

namespace lumora::session::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::optional<SessionEvent> next_event(Receiver<SessionEvent>& events, std::chrono::milliseconds timeout) {
  return events.recv_for(timeout);
}

std::vector<std::string> events_until_stopped(Receiver<SessionEvent>& events,
                                              std::chrono::milliseconds timeout) {
  std::vector<std::string> out;
  // One deadline covers the whole collection: with a 10 s timeout and an event after 4 s, the next
  // wait gets about 6 s. Without it a steady stream of events could keep the loop going forever.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto e = events.recv_for(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    // A wait that yields nothing ends the list early, so a caller that needs the stop must check
    // the last entry.
    if (!e) break;
    out.push_back(json::to_json(*e));
    if (std::holds_alternative<event::Stopped>(*e)) break;
  }
  return out;
}

asio::awaitable<Result<tv::TvCapabilities>> ScriptedTv::connect(tv::TvDevice device) {
  // Journaled before the gate, so a test can see that the call has arrived while it is still held.
  journal->add("connect " + device.host);
  if (connect_gate && !heeds_cancel) {
    co_await connect_gate->pass_regardless();
  } else if (connect_gate) {
    const bool cancelled = co_await connect_gate->pass();
    // Cancellation only adds this line; the scripted result is still applied and returned below.
    if (cancelled) journal->add("connect cancelled");
  }
  is_connected = connect_result.has_value();
  co_return connect_result;
}

asio::awaitable<Result<>> ScriptedTv::launch_receiver(std::string host, std::uint16_t port, std::string room,
                                                      bool tls) {
  journal->add(fmt::format("launch {} {} {} {}", host, port, room, tls));
  co_return launch_result;
}

asio::awaitable<protocol::ControlStatus> ScriptedTv::control(protocol::ControlPayload payload) {
  journal->add(fmt::format("control {}", json::wire_name(payload.cmd)));
  co_return control_result;
}

asio::awaitable<void> ScriptedTv::disconnect() {
  journal->add("disconnect");
  is_connected = false;
  co_return;
}

WsPeer::WsPeer(const std::string& scenario, std::vector<std::string> tls_files)
    : process_(
          [&] {
            std::vector<std::string> argv{"/usr/bin/python3", LUMORA_SESSION_WS_PEER, scenario};
            // Exactly two files, certificate first and key second, turn TLS on; any other count
            // starts the peer without it.
            if (tls_files.size() == 2) {
              argv.insert(argv.end(), {"--cert", tls_files[0], "--key", tls_files[1]});
            }
            return argv;
          }(),
          {.capture_stdout = true}) {
  auto first = line();
  if (!first || !first->starts_with("port ")) throw std::runtime_error("ws_peer.py did not start");
  // "port 40123" gives 40123: the prefix with its space is five characters.
  port_ = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
}

std::optional<std::string> WsPeer::line(std::chrono::milliseconds timeout) {
  return process_.read_line(timeout);
}

TestCa::TestCa(const std::filesystem::path& dir, const std::string& subject_alt_names)
    : ca_pem(dir / "ca.pem"), cert_pem(dir / "server.pem"), key_pem(dir / "server.key") {
  auto ca_key = dir / "ca.key";
  auto csr = dir / "server.csr";
  auto ext = dir / "server.ext";
  // Signing a request does not copy its extensions by default, so the names go in through this
  // file at the last step.
  std::ofstream(ext) << "subjectAltName=" << subject_alt_names << "\n";
  auto openssl = [](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto r = testing::run(args, {.quiet = true});
    if (r.status != 0) throw std::runtime_error("openssl failed");
  };
  // The order matters: the root's key and certificate must exist before the last command signs
  // with them. -nodes leaves the keys unencrypted, so nothing prompts for a passphrase.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           ca_key.string(), "-out", ca_pem.string(), "-subj", "/CN=Lumora Test Root", "-days", "2", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           key_pem.string(), "-out", csr.string(), "-subj", "/CN=signaling.test"});
  openssl({"x509", "-req", "-in", csr.string(), "-CA", ca_pem.string(), "-CAkey", ca_key.string(),
           "-CAcreateserial", "-out", cert_pem.string(), "-days", "2", "-extfile", ext.string()});
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened reads as an empty string, not as an error.
  s << in.rdbuf();
  return s.str();
}

int decoded_frames(const std::filesystem::path& h264) {
  const auto y4m = h264.string() + ".y4m";
  auto r = testing::run({"gst-launch-1.0", "-q", "filesrc", "location=" + h264.string(), "!", "h264parse",
                         "!", "openh264dec", "!", "videoconvert", "!", "video/x-raw,format=I420", "!",
                         "y4menc", "!", "filesink", "location=" + y4m},
                        {.quiet = true});
  if (r.status != 0) return -1;
  const std::string data = read_file(y4m);
  int frames = 0;
  // In Y4M a FRAME marker precedes each picture, so three pictures count as 3.
  for (auto at = data.find("FRAME"); at != std::string::npos; at = data.find("FRAME", at + 5)) ++frames;
  return frames;
}

std::optional<std::string> field(const log::Record& record, std::string_view key) {
  for (const auto& f : record.fields)
    if (f.key == key) return f.value;
  return std::nullopt;
}

}  // namespace lumora::session::test
