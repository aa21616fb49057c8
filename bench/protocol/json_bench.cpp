// Reading and writing three typical signaling messages (an ICE candidate, a receiver's statistics,
// a 4 KB SDP offer) with this product's JSON module and with nlohmann-json, in the same run.
// Reading is text to a filled-in Message, writing is a Message to compact text. Ends with a table of
// throughputs and the ratio to nlohmann-json (medians with --benchmark_repetitions=N).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "lumora/protocol/message.hpp"
#include "lumora/protocol/record.hpp"

namespace {

using namespace lumora;
using namespace lumora::protocol;
namespace pj = lumora::json;

// nlohmann-json counterparts of Message::from_json and Message::to_json for the three payloads.
std::optional<std::string> opt_string(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // A missing key and an explicit null both give an empty optional; calling get on a null value
  // would throw a type error.
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}
template <class T>
std::optional<T> opt_number(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// Picks the payload by the message's type name. Required fields go through at(), which throws when
// the key is missing, while optional ones go through the opt_ helpers. A type other than the first
// two is read as an offer, so a new message type needs its own branch here and in payload_json.
Body payload_from(const std::string& type, const nlohmann::json& j) {
  if (type == "ice-candidate") {
    return IceCandidatePayload{j.at("candidate").get<std::string>(), opt_string(j, "sdpMid"),
                               opt_number<std::uint64_t>(j, "sdpMLineIndex"),
                               opt_string(j, "usernameFragment")};
  }
  if (type == "stats") {
    StatsPayload v;
    v.rtt_ms = j.at("rttMs").get<double>();
    v.bitrate_kbps = j.at("bitrateKbps").get<double>();
    v.loss_pct = j.at("lossPct").get<double>();
    v.fps = j.at("fps").get<double>();
    v.decoder = j.at("decoder").get<std::string>();
    v.e2e_ms = opt_number<double>(j, "e2eMs");
    if (auto c = opt_string(j, "candidateType")) v.candidate_type = pj::from_wire<CandidateType>(*c);
    return v;
  }
  return OfferPayload{j.at("sdp").get<std::string>()};
}

// Meant for text that Message::to_json produced: the parsed id is dereferenced directly, and
// malformed JSON or a missing key ends in an exception.
Message nlohmann_read(const std::string& text) {
  const auto j = nlohmann::json::parse(text);
  return Message{*Uuid::parse(j.at("id").get<std::string>()), j.at("ts").get<std::int64_t>(),
                 payload_from(j.at("type").get<std::string>(), j.at("payload"))};
}

// Tries the alternatives in turn; a body that is none of the three makes the final std::get throw.
nlohmann::json payload_json(const Body& body) {
  if (const auto* v = std::get_if<IceCandidatePayload>(&body)) {
    nlohmann::json j{{"candidate", v->candidate}};
    if (v->sdp_mid) j["sdpMid"] = *v->sdp_mid;
    // The test is for presence, not value: the index 0 in ice_message is still written. An empty
    // optional leaves its key out, which opt_number reads back as empty.
    if (v->sdp_m_line_index) j["sdpMLineIndex"] = *v->sdp_m_line_index;
    if (v->username_fragment) j["usernameFragment"] = *v->username_fragment;
    return j;
  }
  if (const auto* v = std::get_if<StatsPayload>(&body)) {
    nlohmann::json j{{"rttMs", v->rtt_ms},
                     {"bitrateKbps", v->bitrate_kbps},
                     {"lossPct", v->loss_pct},
                     {"fps", v->fps},
                     {"decoder", v->decoder}};
    if (v->e2e_ms) j["e2eMs"] = *v->e2e_ms;
    if (v->candidate_type) j["candidateType"] = pj::wire_name(*v->candidate_type);
    return j;
  }
  return nlohmann::json{{"sdp", std::get<OfferPayload>(body).sdp}};
}

// Without an indent argument dump() gives compact text. This json type keeps object keys sorted,
// so the order of the assignments does not show in the output.
std::string nlohmann_write(const Message& m) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = m.id.to_string();
  j["ts"] = m.ts;
  j["type"] = m.message_type();
  j["payload"] = payload_json(m.body);
  return j.dump();
}

std::string sdp_offer() {
  std::string s =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 audio1\r\n"
      "a=ice-options:trickle\r\na=msid-semantic:WMS *\r\n";
  for (const char* media : {"video", "audio"}) {
    s += fmt::format("m={} 9 UDP/TLS/RTP/SAVPF 96 97 98\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\n", media);
    s += "a=ice-ufrag:Xk3f9Qv2bLm8\r\na=ice-pwd:7hGq2nWzR4tYp0sLk9vBx3Jd\r\n";
    s += "a=fingerprint:sha-256 3C:4A:1F:9B:22:E7:5D:10:8A:6C:FF:03:91:B2:4E:7D:C5:18:0A:66:2F:D9:83:4B:"
         "E1:57:0C:A2:9F:36:B8:71\r\n";
    s += fmt::format("a=mid:{}0\r\na=sendonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n", media);
    // The range repeats the payload types 96, 97 and 98 listed on the m= line. Each adds six
    // attribute lines, so 18 per media section.
    for (int pt = 96; pt <= 98; ++pt) {
      s +=
          fmt::format("a=rtpmap:{} H264/90000\r\na=rtcp-fb:{} nack\r\na=rtcp-fb:{} nack pli\r\n", pt, pt, pt);
      s += fmt::format("a=rtcp-fb:{} ccm fir\r\na=rtcp-fb:{} transport-cc\r\n", pt, pt);
      s += fmt::format("a=fmtp:{} packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1\r\n",
                       pt);
    }
    s += "a=extmap:1 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n";
    s += "a=ssrc:3735928559 msid:user3735928559@host-1c2d3e4f webrtctransceiver0\r\n";
    s += "a=ssrc:3735928559 cname:user3735928559@host-1c2d3e4f\r\n";
  }
  while (s.size() < 4000) s += "a=candidate:1 1 UDP 2122252543 10.77.0.1 40000 typ host\r\n";
  // The padding line is 57 bytes with its CRLF, so the loop overshoots by at most 56 and the offer
  // ends up between 4000 and 4056 bytes.
  return s;
}

// Every optional field is set here and in stats_message, so readers and writers go through all
// their optional branches.
Message ice_message() {
  return {*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), 1765860000123,
          IceCandidatePayload{"candidate:3442447574 1 udp 2122260223 10.77.0.1 54321 typ host generation 0 "
                              "ufrag Xk3f network-id 1",
                              "0", 0, "Xk3f"}};
}
Message stats_message() {
  return {*Uuid::parse("0f8e2a64-2f40-4b8c-9d1e-5a3b7c6d8e9f"), 1765860000456,
          StatsPayload{12.5, 8123.75, 0.25, 29.97, "OMX.MTK.VIDEO.DECODER.AVC", 85.0, CandidateType::host}};
}
Message offer_message() {
  return {*Uuid::parse("a1b2c3d4-e5f6-4789-8abc-def012345678"), 1765860000789, OfferPayload{sdp_offer()}};
}

// The text is made once, outside the timed loop, so only parsing and building the Message is
// measured.
void read_lumora(benchmark::State& state, const Message& message) {
  const std::string text = message.to_json();
  for (auto _ : state) {
    auto m = Message::from_json(text);
    benchmark::DoNotOptimize(m);
  }
  // Bytes per iteration times iterations: 1000 passes over 4010 bytes count as 4.01 MB. The
  // library turns this into the bytes_per_second counter that RatioReporter looks up.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Parses the text of Message::to_json, not of nlohmann_write, so both readers get the same bytes
// in the same key order.
void read_nlohmann(benchmark::State& state, const Message& message) {
  const std::string text = message.to_json();
  for (auto _ : state) {
    auto m = nlohmann_read(text);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Each iteration builds a new string, so its allocation is part of the measured time. The message
// does not change, so the last text's size holds for every iteration, and each writer is credited
// with its own output length.
template <class Write>
void write_with(benchmark::State& state, const Message& message, Write write) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write(message);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Collects the runs and prints, after Google Benchmark's own table, one row per message and
// direction with both throughputs and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The base class call keeps the usual console table; the loop after it only collects rates.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the benchmark, otherwise its one run.
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // Repetitions also yield aggregates such as mean and stddev, which the next line drops.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      // run_name carries no aggregate suffix, so single runs and their median share one key, such
      // as read/stats/lumora.
      const std::string name = r.run_name.str();
      // Single runs overwrite one another until a median arrives, and cannot replace it
      // afterwards. Repetitions of 100, 110 and 130 MB/s leave 130, then the median sets 110,
      // whichever order they come in.
      if (median || !medians_.contains(name)) rates_[name] = it->second.value;
      if (median) medians_.insert(name);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    fmt::print("\n| message | direction | lumora MB/s | nlohmann MB/s | ratio |\n|---|---|---|---|---|\n");
    // These names must match those main registers, and the keys below the
    // direction/message/library pattern of register_message.
    for (const char* message : {"ice-candidate", "stats", "offer-4k"}) {
      for (const char* dir : {"read", "write"}) {
        // Indexing the map inserts 0 for a benchmark that did not run, for example one filtered
        // out, so its row still prints.
        const double ours = rates_[fmt::format("{}/{}/lumora", dir, message)];
        const double ref = rates_[fmt::format("{}/{}/nlohmann", dir, message)];
        // MB is 10^6 bytes. Rates of 250e6 and 100e6 print as 250.0, 100.0 and 2.50x; above 1
        // lumora is faster. A zero reference gives 0.00x instead of a division by zero.
        fmt::print("| {} | {} | {:.1f} | {:.1f} | {:.2f}x |\n", message, dir, ours / 1e6, ref / 1e6,
                   ref > 0 ? ours / ref : 0.0);
      }
    }
  }

 private:
  // Bytes per second by benchmark name.
  std::map<std::string, double> rates_;
  // Names whose entry in rates_ is already a median.
  std::set<std::string> medians_;
};

void register_message(const char* name, const Message& message) {
  // Both readers must agree before their speed is compared.
  if (!(nlohmann_read(message.to_json()) == *Message::from_json(message.to_json()))) std::abort();
  // The message is captured by copy: main passes a temporary, and the benchmark body runs only
  // later, from RunSpecifiedBenchmarks.
  benchmark::RegisterBenchmark(fmt::format("read/{}/lumora", name).c_str(),
                               [message](benchmark::State& s) { read_lumora(s, message); });
  benchmark::RegisterBenchmark(fmt::format("read/{}/nlohmann", name).c_str(),
                               [message](benchmark::State& s) { read_nlohmann(s, message); });
  benchmark::RegisterBenchmark(fmt::format("write/{}/lumora", name).c_str(), [message](benchmark::State& s) {
    write_with(s, message, [](const Message& m) { return m.to_json(); });
  });
  benchmark::RegisterBenchmark(fmt::format("write/{}/nlohmann", name).c_str(),
                               [message](benchmark::State& s) { write_with(s, message, nlohmann_write); });
}

}  // namespace

// Registration has to come before RunSpecifiedBenchmarks, which runs what is registered by then
// and reports through the reporter given to it.
int main(int argc, char** argv) {
  register_message("ice-candidate", ice_message());
  register_message("stats", stats_message());
  register_message("offer-4k", offer_message());
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
