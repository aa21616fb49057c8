/*
 * Writes and reads the binary frames of the stream: a fixed header followed by a payload of the
 * length it states. Writers append whole frames to a byte vector. FrameReader accepts chunks cut
 * at any point through push, gathers header and payload across calls and queues finished frames
 * for next_frame. A bad header stops the reader for good, since the start of the next frame can no
 * longer be found.
 */
#include "lumora/media/esstream.hpp"

#include <algorithm>
#include <cstring>

namespace lumora::media::esstream {
namespace {

constexpr std::array<std::uint8_t, 4> kSignature{'E', 'S', 'S', '1'};
constexpr std::uint8_t kVersion = 1;

template <class T>
void put_be(std::uint8_t* out, T value) {
  // Highest byte first, whatever the machine's byte order: 0x01020304 is written as 01 02 03 04.
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
}

template <class T>
T get_be(const std::uint8_t* in) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | in[i]);
  return value;
}

}  // namespace

std::string_view track_name(Track track) {
  switch (track) {
    case Track::Video:
      return "Video";
    case Track::Audio:
      return "Audio";
    case Track::Control:
      return "Control";
  }
  return "Track?";
}

std::string EsStreamError::to_string() const {
  switch (kind_) {
    case Kind::BadSignature:
      return "неверная сигнатура кадра: ожидалось ESS1";
    case Kind::UnsupportedVersion:
      return fmt::format("неподдерживаемая версия протокола: {}", value_);
    case Kind::UnknownTrack:
      return fmt::format("неизвестный трек: {}", value_);
    case Kind::UnknownFlags:
      return fmt::format("неизвестные биты flags: 0x{:02x}", value_);
    case Kind::PayloadTooLarge:
      return fmt::format("длина полезной нагрузки {} превышает предел {}", value_, kMaxPayload);
  }
  return {};
}

// Layout by offset: signature 0, version 4, track 5, flags 6, sequence number 7, pts 11, payload
// length 19 up to 22. check_header and FrameReader::push read the same offsets, so a change has to
// be made in all three.
void write_header(std::span<std::uint8_t, kHeaderSize> header, Track track, std::uint8_t flags,
                  std::uint32_t seq, std::uint64_t pts, std::uint32_t length) {
  std::memcpy(header.data(), kSignature.data(), kSignature.size());
  header[4] = kVersion;
  header[5] = static_cast<std::uint8_t>(track);
  header[6] = flags;
  put_be<std::uint32_t>(header.data() + 7, seq);
  put_be<std::uint64_t>(header.data() + 11, pts);
  put_be<std::uint32_t>(header.data() + 19, length);
}

void write_frame(std::vector<std::uint8_t>& out, Track track, std::uint8_t flags, std::uint32_t seq,
                 std::uint64_t pts, std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, kHeaderSize> header;
  write_header(header, track, flags, seq, pts, static_cast<std::uint32_t>(payload.size()));
  // Growing geometrically keeps a list that collects many frames linear in their size.
  const std::size_t needed = out.size() + kHeaderSize + payload.size();
  // With a capacity of 1000 and 1010 bytes needed, 2000 are reserved, which leaves room for later
  // frames.
  if (out.capacity() < needed) out.reserve(std::max(needed, out.capacity() * 2));
  out.insert(out.end(), header.data(), header.data() + header.size());
  out.insert(out.end(), payload.data(), payload.data() + payload.size());
}

std::vector<std::uint8_t> encode_frame(Track track, std::uint8_t flags, std::uint32_t seq, std::uint64_t pts,
                                       std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  // Reserved exactly, so write_frame finds enough capacity and does not grow the buffer.
  out.reserve(kHeaderSize + payload.size());
  write_frame(out, track, flags, seq, pts, payload);
  return out;
}

std::optional<EsStreamError> check_header(std::span<const std::uint8_t, kHeaderSize> h) {
  if (!std::equal(kSignature.begin(), kSignature.end(), h.begin())) return EsStreamError::bad_signature();
  if (h[4] != kVersion) return EsStreamError::unsupported_version(h[4]);
  // Control is the highest track number accepted; a track added after it has to move this bound.
  if (h[5] > static_cast<std::uint8_t>(Track::Control)) return EsStreamError::unknown_track(h[5]);
  // Any flag bit outside kDefinedFlags rejects the frame.
  if ((h[6] & ~kDefinedFlags) != 0) return EsStreamError::unknown_flags(h[6]);
  const auto length = get_be<std::uint32_t>(h.data() + 19);
  if (length > kMaxPayload) return EsStreamError::payload_too_large(length);
  return std::nullopt;
}

void FrameReader::push(std::span<const std::uint8_t> bytes) {
  // After an error nothing more is ever handed out, so later bytes need not be kept.
  while (!bytes.empty() && !error_) {
    // While a payload is incomplete, incoming bytes belong to it and not to a header. missing_
    // counts what is still due, and at zero the frame joins the queue.
    if (filling_) {
      const std::size_t n = std::min(missing_, bytes.size());
      filling_->payload.insert(filling_->payload.end(), bytes.data(), bytes.data() + n);
      bytes = bytes.subspan(n);
      missing_ -= n;
      if (missing_ == 0) {
        ready_.push_back(std::move(*filling_));
        filling_.reset();
      }
      continue;
    }
    // Takes no more than the header still lacks: if 10 bytes came earlier, the next chunk supplies
    // the other 13 or as many as it has.
    const std::size_t n = std::min(kHeaderSize - header_len_, bytes.size());
    std::memcpy(header_.data() + header_len_, bytes.data(), n);
    header_len_ += n;
    bytes = bytes.subspan(n);
    if (header_len_ < kHeaderSize) break;
    if (auto error = check_header(header_)) {
      error_ = *error;
      break;
    }
    // Reset now so that the next header starts from the front; the bytes in header_ stay readable
    // below until then.
    header_len_ = 0;
    // The length has passed the limit check, so this takes at most kMaxPayload bytes.
    const auto length = get_be<std::uint32_t>(header_.data() + 19);
    EsFrame frame{static_cast<Track>(header_[5]),
                  header_[6],
                  get_be<std::uint32_t>(header_.data() + 7),
                  get_be<std::uint64_t>(header_.data() + 11),
                  {}};
    // An empty payload takes this path too, so filling_ is never set with nothing missing, a state
    // that no later byte could complete correctly.
    if (length <= bytes.size()) {
      // The whole payload is in this chunk: one allocation of its exact size and one copy.
      frame.payload.assign(bytes.data(), bytes.data() + length);
      bytes = bytes.subspan(length);
      ready_.push_back(std::move(frame));
      continue;
    }
    frame.payload.reserve(length);
    filling_ = std::move(frame);
    missing_ = length;
  }
}

expected<std::optional<EsFrame>, EsStreamError> FrameReader::next_frame() {
  // Frames completed before an error are delivered first. After them the error is returned on
  // every call, while an empty optional means that more bytes are needed.
  if (!ready_.empty()) {
    EsFrame frame = std::move(ready_.front());
    ready_.pop_front();
    return frame;
  }
  if (error_) return unexpected<EsStreamError>(*error_);
  return std::nullopt;
}

std::uint32_t SeqCounters::next(Track track) {
  // The lock makes reading and advancing one step, so two threads cannot draw the same number for
  // a track.
  std::lock_guard lock(mutex_);
  auto& counter = next_[static_cast<std::size_t>(track)];
  return counter++;
}

}  // namespace lumora::media::esstream
