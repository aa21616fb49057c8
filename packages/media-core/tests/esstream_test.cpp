/*
 * Tests the binary framing in which media travels: a 23-byte header followed by the payload.
 * encode_frame() and write_frame() produce the bytes; FrameReader takes them through push() in
 * pieces of any size and hands back frames through next_frame(). The tests fix the exact layout,
 * the moment at which a frame comes out, the order and wording of the header checks, and the rule
 * that a reader which has failed stays failed. SeqCounters, which numbers the frames per track, is
 * tested apart from the reader.
 */
#include "lumora/media/esstream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lumora::media::esstream {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The bytes step by 7 and wrap at 256, so seed 1 gives 1, 8, 15. As 7 and 256 share no factor, the
// pattern repeats only after 256 bytes, and a lost or shifted byte shows up in a comparison.
Bytes filled(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// Calls next_frame() until the reader asks for more bytes or fails; returns the frames and the
// error text, if any.
struct Drained {
  std::vector<EsFrame> frames;
  std::string error;
};
Drained drain(FrameReader& reader) {
  Drained out;
  for (;;) {
    auto r = reader.next_frame();
    // A call has three outcomes: an error, an empty optional when more bytes are needed, or a
    // frame. The outer result has to be tested before the optional inside it. Frames taken before
    // an error stay in the output.
    if (!r) {
      out.error = r.error().to_string();
      return out;
    }
    if (!*r) return out;
    out.frames.push_back(std::move(**r));
  }
}

TEST(EsStreamEncode, WorkedExampleByteForByte) {
  const Bytes payload{0xAA, 0xBB};
  // By offset: signature 0 to 3, version 4, track 5, flags 6, sequence number 7 to 10, timestamp
  // 11 to 18, payload length 19 to 22, then the payload. The timestamp 1000000 is 0x0F4240, and
  // the two payload bytes bring the frame to 25.
  const Bytes expected =
      bytes_of({0x45, 0x53, 0x53, 0x31, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x0F, 0x42, 0x40, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB});
  const Bytes frame = encode_frame(Track::Video, 3, 7, 1000000, payload);
  EXPECT_EQ(frame, expected);
  // The buffer has to be allocated at its exact size, 25 bytes here, with no slack left over from
  // growing.
  EXPECT_EQ(frame.capacity(), frame.size());

  FrameReader reader;
  reader.push(frame);
  const auto got = drain(reader);
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0], (EsFrame{Track::Video, 3, 7, 1000000, payload}));
  EXPECT_EQ(got.error, "");
}

TEST(EsStreamEncode, WideFieldsAreBigEndianAndWriteAppends) {
  // The two bytes already in the buffer must survive, so the signature begins at index 2.
  Bytes out{0x01, 0x02};
  write_frame(out, Track::Control, 0, 0xDEADBEEF, 0x0102030405060708ULL, {});
  EXPECT_EQ(out, bytes_of({0x01, 0x02, 'E', 'S', 'S', '1', 1, 2, 0, 0xDE, 0xAD, 0xBE, 0xEF,
                           1,    2,    3,   4,   5,   6,   7, 8, 0, 0,    0,    0}));

  // The writer checks nothing: a track or flags that no reader accepts go out unchanged.
  const Bytes odd = encode_frame(static_cast<Track>(9), 0xF0, 0, 0, {});
  EXPECT_EQ(odd[5], 9);
  EXPECT_EQ(odd[6], 0xF0);
}

TEST(EsStreamReader, EmptyPayloadFrame) {
  const Bytes frame = encode_frame(Track::Audio, 0, 5, 42, {});
  // Without a payload the frame is complete once its header is in; the reader must not wait for a
  // further byte.
  ASSERT_EQ(frame.size(), kHeaderSize);
  FrameReader reader;
  reader.push(frame);
  const auto got = drain(reader);
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0], (EsFrame{Track::Audio, 0, 5, 42, {}}));
}

// A stream of mixed frames; every way of cutting it into chunks yields the same frames.
TEST(EsStreamReader, ChunkingDoesNotMatter) {
  // The mix covers the edges: an empty payload, a single byte, the largest sequence number and
  // timestamp, and 40000 bytes, which no 16 KiB chunk can hold. Timestamps go up and down between
  // tracks, which the reader has to accept.
  const std::vector<EsFrame> frames{
      {Track::Video, 3, 0, 0, filled(5000, 1)},
      {Track::Audio, 0, 0, 10, filled(200, 2)},
      {Track::Control, 0, 0, 0, {}},
      {Track::Video, 0, 1, 33333, filled(1, 3)},
      {Track::Audio, 0, 4294967295u, ~0ULL, filled(23, 4)},
      {Track::Video, 1, 2, 66666, filled(40000, 5)},
  };
  Bytes stream;
  for (const auto& f : frames) write_frame(stream, f.track, f.flags, f.seq, f.pts, f.payload);

  // Each function maps a chunk's index to its size. "growing" yields 1, 38, 75 and so on up to
  // 2998, then falls back to 34 at index 82; the added 1 keeps the size above zero, without which
  // the loop below could stall.
  const std::vector<std::pair<std::string, std::function<std::size_t(std::size_t)>>> cuts{
      {"all at once", [&](std::size_t) { return stream.size(); }},
      {"one byte", [](std::size_t) { return 1; }},
      {"header size", [](std::size_t) { return kHeaderSize; }},
      {"16 KiB", [](std::size_t) { return 16384; }},
      {"growing", [](std::size_t i) { return 1 + (i * 37) % 3001; }},
  };
  for (const auto& [name, size_of] : cuts) {
    SCOPED_TRACE(name);
    FrameReader reader;
    std::vector<EsFrame> got;
    std::size_t off = 0;
    for (std::size_t i = 0; off < stream.size(); ++i) {
      // The last chunk is cut to what is left, so the view never runs past the end of the stream.
      const std::size_t n = std::min(size_of(i), stream.size() - off);
      reader.push({stream.data() + off, n});
      off += n;
      // Draining after every push makes the reader drop finished frames while the next one is
      // still incomplete.
      auto d = drain(reader);
      ASSERT_EQ(d.error, "");
      for (auto& f : d.frames) got.push_back(std::move(f));
    }
    EXPECT_EQ(got, frames);
  }
}

TEST(EsStreamReader, FrameComesOutOnTheCallAfterItsLastByte) {
  const Bytes a = encode_frame(Track::Video, 3, 1, 2, filled(30, 9));
  const Bytes b = encode_frame(Track::Audio, 0, 1, 3, filled(3, 8));
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());

  FrameReader reader;
  std::size_t yielded_after = 0;
  for (std::size_t i = 0; i < both.size(); ++i) {
    reader.push({both.data() + i, 1});
    auto r = reader.next_frame();
    ASSERT_TRUE(r.has_value());
    if (*r) {
      // The first frame is 23 + 30 = 53 bytes and the second 23 + 3 = 26, so they must appear
      // after bytes 53 and 79 exactly. A yielded_after of zero means that none has come out yet.
      EXPECT_EQ(i + 1, yielded_after == 0 ? a.size() : both.size());
      yielded_after = i + 1;
      // A second call without new bytes must not return the same frame again.
      ASSERT_FALSE(reader.next_frame()->has_value());
    }
  }
  EXPECT_EQ(yielded_after, both.size());

  // Two frames in one chunk come out one per call.
  FrameReader together;
  together.push(both);
  EXPECT_EQ(together.next_frame()->value().seq, 1u);
  EXPECT_EQ(together.next_frame()->value().track, Track::Audio);
  EXPECT_FALSE(together.next_frame()->has_value());
}

TEST(EsStreamReader, HeaderChecks) {
  struct Case {
    std::string name;
    std::function<void(Bytes&)> mutate;
    std::string error;  // empty: the header is accepted
  };
  // Writes the length big-endian at offset 19: 16777217 is 0x01000001 and becomes 01 00 00 01. The
  // inner lambda holds its own copy of n, so it can be stored in the table after this call has
  // returned.
  auto set_length = [](std::uint32_t n) {
    return [n](Bytes& h) {
      for (int i = 0; i < 4; ++i) h[19 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    };
  };
  // Cases with several wrong fields fix which error wins: signature before all others, version
  // before track, flags before length. The length limit is inclusive: 16777216 passes and 16777217
  // fails.
  const std::vector<Case> cases{
      {"signature first, even with every other field wrong",
       [](Bytes& h) {
         h[3] = '2';
         h[4] = 9;
         h[5] = 7;
         h[6] = 0xFF;
         h[19] = 0xFF;
       },
       "неверная сигнатура кадра: ожидалось ESS1"},
      {"lower-case signature", [](Bytes& h) { h[0] = 'e'; }, "неверная сигнатура кадра: ожидалось ESS1"},
      {"version 2", [](Bytes& h) { h[4] = 2; }, "неподдерживаемая версия протокола: 2"},
      {"version 0 before a bad track", [](Bytes& h) { h[4] = 0, h[5] = 3; },
       "неподдерживаемая версия протокола: 0"},
      {"track 3", [](Bytes& h) { h[5] = 3; }, "неизвестный трек: 3"},
      {"track 255", [](Bytes& h) { h[5] = 255; }, "неизвестный трек: 255"},
      {"flags 4", [](Bytes& h) { h[6] = 4; }, "неизвестные биты flags: 0x04"},
      {"flags 0xF3", [](Bytes& h) { h[6] = 0xF3; }, "неизвестные биты flags: 0xf3"},
      {"flags 0x80 before a bad length",
       [&](Bytes& h) {
         h[6] = 0x80;
         set_length(0xFFFFFFFF)(h);
       },
       "неизвестные биты flags: 0x80"},
      {"length one above the limit", set_length(16777217),
       "длина полезной нагрузки 16777217 превышает предел 16777216"},
      {"largest length", set_length(0xFFFFFFFF),
       "длина полезной нагрузки 4294967295 превышает предел 16777216"},
      {"flags 1, 2 and 3 are accepted", [](Bytes& h) { h[6] = 1; }, ""},
      {"flags 2", [](Bytes& h) { h[6] = 2; }, ""},
      {"control track", [](Bytes& h) { h[5] = 2; }, ""},
      {"length at the limit waits for its payload", set_length(16777216), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The header promises one payload byte that is never pushed. An accepted header therefore
    // leaves the reader waiting and yields an empty optional, while a rejected one yields an
    // error.
    Bytes header = encode_frame(Track::Video, 3, 1, 2, {});
    set_length(1)(header);
    c.mutate(header);

    // A good frame first: it still comes out, then the bad header is reported before any of its
    // payload has arrived, and again on every later call.
    const Bytes good = encode_frame(Track::Audio, 0, 0, 0, filled(3, 1));
    FrameReader reader;
    reader.push(good);
    reader.push(header);
    auto first = reader.next_frame();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ(**first, (EsFrame{Track::Audio, 0, 0, 0, filled(3, 1)}));
    for (int call = 0; call < 2; ++call) {
      auto r = reader.next_frame();
      if (c.error.empty()) {
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), c.error);
        // The fmt formatter must give the same text as to_string().
        EXPECT_EQ(fmt::format("{}", r.error()), c.error);
      }
    }
  }
}

TEST(EsStreamReader, ErrorIsStickyAndPartialHeaderNeedsMore) {
  FrameReader reader;
  // These 22 bytes are one short of a header. The signature is already wrong in the first four,
  // yet the reader passes no judgement until the 23rd byte arrives.
  reader.push(Bytes(22, 0x5A));
  EXPECT_FALSE(reader.next_frame()->has_value());
  reader.push(Bytes(1, 0x5A));
  EXPECT_EQ(reader.next_frame().error(), EsStreamError::bad_signature());
  // A valid frame after the bad header does not resynchronise the stream.
  reader.push(encode_frame(Track::Video, 0, 0, 0, {}));
  EXPECT_EQ(reader.next_frame().error(), EsStreamError::bad_signature());
}

// next() returns the current number and then advances it. The interleaved calls show that using
// one track does not move another.
TEST(EsStreamSeqCounters, TracksCountIndependentlyFromZero) {
  SeqCounters counters;
  EXPECT_EQ(counters.next(Track::Control), 0u);
  EXPECT_EQ(counters.next(Track::Control), 1u);
  EXPECT_EQ(counters.next(Track::Video), 0u);
  EXPECT_EQ(counters.next(Track::Audio), 0u);
  EXPECT_EQ(counters.next(Track::Video), 1u);
  EXPECT_EQ(counters.next(Track::Control), 2u);
}

TEST(EsStreamTrack, DebugNames) {
  EXPECT_EQ(fmt::format("{} {} {}", Track::Video, Track::Audio, Track::Control), "Video Audio Control");
}

}  // namespace
}  // namespace lumora::media::esstream
