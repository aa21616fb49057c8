// Reading and writing three typical signaling messages (an ICE candidate, a receiver's statistics,
// a 4 KB SDP offer) with this product's JSON module and with nlohmann-json, in the same run.
// Reading is text to filled-in records, writing is records to compact text. Ends with a table of
// throughputs and the ratio to nlohmann-json (medians with --benchmark_repetitions=N).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "lumora/protocol/enums.hpp"
#include "lumora/protocol/record.hpp"

namespace {

using namespace lumora;
namespace pj = lumora::json;
using protocol::CandidateType;

struct Ice {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint64_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};
constexpr auto describe(pj::Tag<Ice>) {
  return pj::record<Ice>("IceCandidatePayload", pj::field("candidate", &Ice::candidate),
                         pj::field("sdpMid", &Ice::sdp_mid),
                         pj::field("sdpMLineIndex", &Ice::sdp_mline_index),
                         pj::field("usernameFragment", &Ice::username_fragment));
}

struct Stats {
  double rtt_ms = 0;
  double bitrate_kbps = 0;
  double loss_pct = 0;
  double fps = 0;
  std::string decoder;
  std::optional<double> e2e_ms;
  std::optional<CandidateType> candidate_type;
};
constexpr auto describe(pj::Tag<Stats>) {
  return pj::record<Stats>("StatsPayload", pj::field("rttMs", &Stats::rtt_ms),
                           pj::field("bitrateKbps", &Stats::bitrate_kbps),
                           pj::field("lossPct", &Stats::loss_pct), pj::field("fps", &Stats::fps),
                           pj::field("decoder", &Stats::decoder), pj::field("e2eMs", &Stats::e2e_ms),
                           pj::field("candidateType", &Stats::candidate_type));
}

struct Offer {
  std::string sdp;
};
constexpr auto describe(pj::Tag<Offer>) {
  return pj::record<Offer>("OfferPayload", pj::field("sdp", &Offer::sdp));
}

template <class P>
struct Envelope {
  Uuid id;
  std::int64_t ts = 0;
  std::string type;
  P payload;
};
template <class P>
constexpr auto describe(pj::Tag<Envelope<P>>) {
  using E = Envelope<P>;
  return pj::record<E>("Message", pj::field("id", &E::id), pj::field("ts", &E::ts),
                       pj::field("type", &E::type), pj::field("payload", &E::payload));
}

// nlohmann-json counterparts of the same reading and writing.
std::optional<std::string> opt_string(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}
template <class T>
std::optional<T> opt_number(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

void from_json(const nlohmann::json& j, Ice& v) {
  v.candidate = j.at("candidate").get<std::string>();
  v.sdp_mid = opt_string(j, "sdpMid");
  v.sdp_mline_index = opt_number<std::uint64_t>(j, "sdpMLineIndex");
  v.username_fragment = opt_string(j, "usernameFragment");
}
void to_json(nlohmann::json& j, const Ice& v) {
  j = nlohmann::json{{"candidate", v.candidate}};
  if (v.sdp_mid) j["sdpMid"] = *v.sdp_mid;
  if (v.sdp_mline_index) j["sdpMLineIndex"] = *v.sdp_mline_index;
  if (v.username_fragment) j["usernameFragment"] = *v.username_fragment;
}
void from_json(const nlohmann::json& j, Stats& v) {
  v.rtt_ms = j.at("rttMs").get<double>();
  v.bitrate_kbps = j.at("bitrateKbps").get<double>();
  v.loss_pct = j.at("lossPct").get<double>();
  v.fps = j.at("fps").get<double>();
  v.decoder = j.at("decoder").get<std::string>();
  v.e2e_ms = opt_number<double>(j, "e2eMs");
  if (auto c = opt_string(j, "candidateType")) v.candidate_type = pj::from_wire<CandidateType>(*c);
}
void to_json(nlohmann::json& j, const Stats& v) {
  j = nlohmann::json{{"rttMs", v.rtt_ms},
                     {"bitrateKbps", v.bitrate_kbps},
                     {"lossPct", v.loss_pct},
                     {"fps", v.fps},
                     {"decoder", v.decoder}};
  if (v.e2e_ms) j["e2eMs"] = *v.e2e_ms;
  if (v.candidate_type) j["candidateType"] = pj::wire_name(*v.candidate_type);
}
void from_json(const nlohmann::json& j, Offer& v) { v.sdp = j.at("sdp").get<std::string>(); }
void to_json(nlohmann::json& j, const Offer& v) { j = nlohmann::json{{"sdp", v.sdp}}; }
template <class P>
void from_json(const nlohmann::json& j, Envelope<P>& v) {
  v.id = *Uuid::parse(j.at("id").get<std::string>());
  v.ts = j.at("ts").get<std::int64_t>();
  v.type = j.at("type").get<std::string>();
  v.payload = j.at("payload").get<P>();
}
template <class P>
void to_json(nlohmann::json& j, const Envelope<P>& v) {
  j = nlohmann::json::object();
  j["id"] = v.id.to_string();
  j["ts"] = v.ts;
  j["type"] = v.type;
  j["payload"] = v.payload;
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
  return s;
}

Envelope<Ice> ice_message() {
  return {*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), 1765860000123, "ice-candidate",
          Ice{"candidate:3442447574 1 udp 2122260223 10.77.0.1 54321 typ host generation 0 ufrag Xk3f "
              "network-id 1",
              "0", 0, "Xk3f"}};
}
Envelope<Stats> stats_message() {
  return {*Uuid::parse("0f8e2a64-2f40-4b8c-9d1e-5a3b7c6d8e9f"), 1765860000456, "stats",
          Stats{12.5, 8123.75, 0.25, 29.97, "OMX.MTK.VIDEO.DECODER.AVC", 85.0, CandidateType::host}};
}
Envelope<Offer> offer_message() {
  return {*Uuid::parse("a1b2c3d4-e5f6-4789-8abc-def012345678"), 1765860000789, "offer", Offer{sdp_offer()}};
}

template <class M>
void read_lumora(benchmark::State& state, const M& message) {
  const std::string text = pj::to_json(message);
  for (auto _ : state) {
    auto v = pj::parse(text);
    auto m = pj::decode<M>(*v);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
template <class M>
void read_nlohmann(benchmark::State& state, const M& message) {
  const std::string text = pj::to_json(message);
  for (auto _ : state) {
    auto m = nlohmann::json::parse(text).get<M>();
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
template <class M>
void write_lumora(benchmark::State& state, const M& message) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = pj::to_json(message);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
template <class M>
void write_nlohmann(benchmark::State& state, const M& message) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = nlohmann::json(message).dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Collects the runs and prints, after Google Benchmark's own table, one row per message and
// direction with both throughputs and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the benchmark, otherwise its one run.
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.run_name.str();
      if (median || !medians_.contains(name)) rates_[name] = it->second.value;
      if (median) medians_.insert(name);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    fmt::print("\n| message | direction | lumora MB/s | nlohmann MB/s | ratio |\n|---|---|---|---|---|\n");
    for (const char* message : {"ice-candidate", "stats", "offer-4k"}) {
      for (const char* dir : {"read", "write"}) {
        const double ours = rates_[fmt::format("{}/{}/lumora", dir, message)];
        const double ref = rates_[fmt::format("{}/{}/nlohmann", dir, message)];
        fmt::print("| {} | {} | {:.1f} | {:.1f} | {:.2f}x |\n", message, dir, ours / 1e6, ref / 1e6,
                   ref > 0 ? ours / ref : 0.0);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
  std::set<std::string> medians_;
};

template <class M>
void register_message(const char* name, const M& message) {
  benchmark::RegisterBenchmark(fmt::format("read/{}/lumora", name).c_str(),
                               [message](benchmark::State& s) { read_lumora(s, message); });
  benchmark::RegisterBenchmark(fmt::format("read/{}/nlohmann", name).c_str(),
                               [message](benchmark::State& s) { read_nlohmann(s, message); });
  benchmark::RegisterBenchmark(fmt::format("write/{}/lumora", name).c_str(),
                               [message](benchmark::State& s) { write_lumora(s, message); });
  benchmark::RegisterBenchmark(fmt::format("write/{}/nlohmann", name).c_str(),
                               [message](benchmark::State& s) { write_nlohmann(s, message); });
}

}  // namespace

int main(int argc, char** argv) {
  register_message("ice-candidate", ice_message());
  register_message("stats", stats_message());
  register_message("offer-4k", offer_message());
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
