// Feeds any byte stream to FrameReader in pieces of fuzzer-chosen sizes and checks it against a
// plain reading of the whole stream: the same frames in the same order, each re-encoding to
// exactly the bytes it came from, and the same error at the same place.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "lumora/media/esstream.hpp"

using namespace lumora::media::esstream;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// What the whole stream holds: the complete frames up to the first bad header, and that header's
// error when its 23 bytes are all there.
struct Expected {
  std::vector<std::size_t> frame_ends;
  std::optional<EsStreamError> error;
};

Expected read_whole(const std::vector<std::uint8_t>& s) {
  Expected out;
  std::size_t off = 0;
  while (s.size() - off >= kHeaderSize) {
    std::span<const std::uint8_t, kHeaderSize> header(s.data() + off, kHeaderSize);
    if (auto e = check_header(header)) {
      out.error = e;
      break;
    }
    const std::size_t length = (std::size_t{s[off + 19]} << 24) | (std::size_t{s[off + 20]} << 16) |
                               (std::size_t{s[off + 21]} << 8) | s[off + 22];
    if (s.size() - off - kHeaderSize < length) break;
    off += kHeaderSize + length;
    out.frame_ends.push_back(off);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // Piece sizes come from the end of the input, the stream from its front, so a seed that is a
  // plain frame stream stays one.
  std::vector<std::size_t> pieces;
  std::vector<std::uint8_t> stream;
  while (provider.remaining_bytes() > 0) {
    const auto n = provider.ConsumeIntegralInRange<std::size_t>(0, 300);
    auto bytes = provider.ConsumeBytes<std::uint8_t>(n);
    pieces.push_back(bytes.size());
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  const Expected expected = read_whole(stream);

  FrameReader reader;
  std::size_t pushed = 0;
  std::size_t consumed = 0;
  std::size_t frames = 0;
  std::optional<EsStreamError> error;
  for (std::size_t n : pieces) {
    // Copied into a buffer of exactly the piece's size so that an over-read shows.
    std::vector<std::uint8_t> piece(stream.begin() + pushed, stream.begin() + pushed + n);
    reader.push(piece);
    pushed += n;
    for (;;) {
      auto r = reader.next_frame();
      if (!r) {
        check(!error || *error == r.error());
        error = r.error();
        break;
      }
      check(!error);
      if (!*r) break;
      const EsFrame& f = **r;
      const auto again = encode_frame(f.track, f.flags, f.seq, f.pts, f.payload);
      check(consumed + again.size() <= pushed);
      check(std::equal(again.begin(), again.end(), stream.begin() + consumed));
      consumed += again.size();
      check(frames < expected.frame_ends.size() && expected.frame_ends[frames] == consumed);
      ++frames;
    }
    // Whatever the reader has not handed out must still be incomplete or be the bad header.
    if (!error) check(!read_whole({stream.begin() + consumed, stream.begin() + pushed}).error);
  }
  check(frames == expected.frame_ends.size());
  check(error == expected.error);
  return 0;
}
