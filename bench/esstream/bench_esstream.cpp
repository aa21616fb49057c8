// ESS1 framing cost: one GOP's worth of a realistic es-stream (2 s at 30 fps: one 100 KB key
// frame, 59 delta frames of 10 KB, 100 Opus packets of 200 B, interleaved by time) encoded with
// write_frame and read back through FrameReader in 16 KiB chunks, as the transport reads its
// socket. The reference is memcpy of the same wire bytes, in the same run. Writing and reading
// are also timed on their own, to show what each of the two copies costs.
//
//   bench_esstream [rounds]   (default 30; the best round of each counts)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lumora/media/esstream.hpp"

using namespace lumora::media::esstream;
using Clock = std::chrono::steady_clock;

namespace {

struct Unit {
  Track track;
  std::uint8_t flags;
  std::uint32_t seq;
  std::uint64_t pts;
  std::vector<std::uint8_t> payload;
};

std::vector<Unit> frame_mix() {
  std::vector<Unit> units;
  std::uint32_t video_seq = 0;
  std::uint32_t audio_seq = 0;
  std::uint64_t next_audio_us = 0;
  for (int i = 0; i < 60; ++i) {
    const std::uint64_t video_us = static_cast<std::uint64_t>(i) * 1000000 / 30;
    for (; next_audio_us <= video_us; next_audio_us += 20000)
      units.push_back({Track::Audio, 0, audio_seq++, next_audio_us, std::vector<std::uint8_t>(200)});
    const bool key = i == 0;
    units.push_back({Track::Video, static_cast<std::uint8_t>(key ? kKeyFrameFlags : 0), video_seq++, video_us,
                     std::vector<std::uint8_t>(key ? 100000 : 10000)});
  }
  for (; next_audio_us < 2000000; next_audio_us += 20000)
    units.push_back({Track::Audio, 0, audio_seq++, next_audio_us, std::vector<std::uint8_t>(200)});
  std::uint8_t b = 0;
  for (auto& u : units)
    for (auto& x : u.payload) x = b++;
  return units;
}

constexpr std::size_t kChunk = 16384;
volatile std::uint64_t sink;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void encode(const std::vector<Unit>& units, std::vector<std::uint8_t>& wire) {
  wire.clear();
  for (const auto& u : units) write_frame(wire, u.track, u.flags, u.seq, u.pts, u.payload);
}

// Reads `wire` back in 16 KiB pushes; checks that every frame came back.
void read_back(const std::vector<std::uint8_t>& wire, std::size_t expected) {
  FrameReader reader;
  std::size_t frames = 0;
  std::uint64_t check = 0;
  for (std::size_t off = 0; off < wire.size(); off += kChunk) {
    reader.push({wire.data() + off, std::min(kChunk, wire.size() - off)});
    for (;;) {
      auto r = reader.next_frame();
      if (!r || !*r) break;
      check += (*r)->payload.size() + (*r)->seq;
      ++frames;
    }
  }
  if (frames != expected) {
    std::fprintf(stderr, "reader returned %zu of %zu frames\n", frames, expected);
    std::exit(1);
  }
  sink = check;
}

// The round's time.
double encode_and_read(const std::vector<Unit>& units, std::vector<std::uint8_t>& wire) {
  const auto t0 = Clock::now();
  encode(units, wire);
  read_back(wire, units.size());
  return seconds_since(t0);
}

double encode_round(const std::vector<Unit>& units, std::vector<std::uint8_t>& wire) {
  const auto t0 = Clock::now();
  encode(units, wire);
  const double t = seconds_since(t0);
  sink = wire[wire.size() / 2];
  return t;
}

double read_round(const std::vector<std::uint8_t>& wire, std::size_t expected) {
  const auto t0 = Clock::now();
  read_back(wire, expected);
  return seconds_since(t0);
}

double copy_round(const std::vector<std::uint8_t>& from, std::vector<std::uint8_t>& to) {
  const auto t0 = Clock::now();
  std::memcpy(to.data(), from.data(), from.size());
  const double t = seconds_since(t0);
  sink = to[to.size() / 2];
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const auto units = frame_mix();
  std::vector<std::uint8_t> wire;
  encode_and_read(units, wire);  // warms the buffers and sizes `wire`
  std::vector<std::uint8_t> copy(wire.size());
  const std::vector<std::uint8_t> source = wire;

  // Both measured on the same data, alternating, so that frequency changes hit both alike.
  const int reps = 20;
  double best_framing = 1e9;
  double best_copy = 1e9;
  double best_encode = 1e9;
  double best_read = 1e9;
  for (int r = 0; r < rounds; ++r) {
    double framing = 0;
    double copying = 0;
    double encoding = 0;
    double reading = 0;
    for (int i = 0; i < reps; ++i) framing += encode_and_read(units, wire);
    for (int i = 0; i < reps; ++i) copying += copy_round(source, copy);
    for (int i = 0; i < reps; ++i) encoding += encode_round(units, wire);
    for (int i = 0; i < reps; ++i) reading += read_round(source, units.size());
    best_framing = std::min(best_framing, framing / reps);
    best_copy = std::min(best_copy, copying / reps);
    best_encode = std::min(best_encode, encoding / reps);
    best_read = std::min(best_read, reading / reps);
  }

  const double bytes = static_cast<double>(wire.size());
  const double framing_gbs = bytes / best_framing / 1e9;
  const double copy_gbs = bytes / best_copy / 1e9;
  std::printf(
      "ESS1 encode + incremental decode, %zu frames (%.0f KB on the wire) per round, 16 KiB reads\n\n",
      units.size(), bytes / 1000);
  std::printf("| %-28s | %12s | %8s |\n", "what", "µs per round", "GB/s");
  std::printf("|------------------------------|--------------|----------|\n");
  std::printf("| %-28s | %12.1f | %8.2f |\n", "memcpy of the wire bytes", best_copy * 1e6, copy_gbs);
  std::printf("| %-28s | %12.1f | %8.2f |\n", "write_frame + FrameReader", best_framing * 1e6, framing_gbs);
  std::printf("| %-28s | %12.1f | %8.2f |\n", "  of which write_frame", best_encode * 1e6, bytes / best_encode / 1e9);
  std::printf("| %-28s | %12.1f | %8.2f |\n", "  of which FrameReader", best_read * 1e6, bytes / best_read / 1e9);
  // Writing copies every payload into the wire bytes and reading copies it into the frame that
  // owns it: two copies where the reference makes one, so 0.5 is the most any framing that keeps
  // both can reach.
  std::printf("\nratio (framing / memcpy): %.2f (two copies of every byte against one: at most 0.50)\n",
              framing_gbs / copy_gbs);
  std::printf("write_frame alone / memcpy: %.2f; FrameReader alone / memcpy: %.2f\n",
              best_copy / best_encode, best_copy / best_read);
  return 0;
}
