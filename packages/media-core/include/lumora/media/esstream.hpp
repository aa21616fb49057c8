#pragma once
// ESS1: the framing of the es-stream transport. Every video access unit, Opus packet and control
// message travels as one frame: a 23-byte big-endian header ("ESS1", version 1, track, flags,
// seq, pts in microseconds, payload length) followed by the payload.
//
// This module links nothing but the standard library and fmt, so that the fuzz target and the
// relay can use it without the media framework.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/core/expected.hpp"

namespace lumora::media::esstream {

enum class Track : std::uint8_t { Video = 0, Audio = 1, Control = 2 };

// The debug form: "Video", "Audio", "Control".
std::string_view track_name(Track track);

inline constexpr std::size_t kHeaderSize = 23;
// The largest payload a reader accepts (16 MiB, itself included).
inline constexpr std::uint32_t kMaxPayload = 16777216;
// The bits a reader accepts; the sender sets both on a key frame.
inline constexpr std::uint8_t kDefinedFlags = 0x03;
inline constexpr std::uint8_t kKeyFrameFlags = 0x03;

struct EsFrame {
  Track track = Track::Video;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;
  std::uint64_t pts = 0;  // microseconds
  std::vector<std::uint8_t> payload;

  friend bool operator==(const EsFrame&, const EsFrame&) = default;
};

class EsStreamError {
 public:
  enum class Kind { BadSignature, UnsupportedVersion, UnknownTrack, UnknownFlags, PayloadTooLarge };

  static EsStreamError bad_signature() { return {Kind::BadSignature, 0}; }
  static EsStreamError unsupported_version(std::uint8_t version) {
    return {Kind::UnsupportedVersion, version};
  }
  static EsStreamError unknown_track(std::uint8_t track) { return {Kind::UnknownTrack, track}; }
  static EsStreamError unknown_flags(std::uint8_t flags) { return {Kind::UnknownFlags, flags}; }
  static EsStreamError payload_too_large(std::uint32_t length) { return {Kind::PayloadTooLarge, length}; }

  Kind kind() const { return kind_; }
  // The offending header field: version, track or flags byte, or the payload length.
  std::uint32_t value() const { return value_; }
  std::string to_string() const;

  friend bool operator==(const EsStreamError&, const EsStreamError&) = default;

 private:
  EsStreamError(Kind kind, std::uint32_t value) : kind_(kind), value_(value) {}
  Kind kind_;
  std::uint32_t value_;
};

// The 23 header bytes of a frame whose payload of `length` bytes is written separately (a writer
// that sends header and payload from where they lie).
void write_header(std::span<std::uint8_t, kHeaderSize> header, Track track, std::uint8_t flags,
                  std::uint32_t seq, std::uint64_t pts, std::uint32_t length);

// Appends one frame to `out`; what is already there stays. Nothing is checked: a reader rejects
// what it must. The payload must fit the 32-bit length field.
void write_frame(std::vector<std::uint8_t>& out, Track track, std::uint8_t flags, std::uint32_t seq,
                 std::uint64_t pts, std::span<const std::uint8_t> payload);

// One frame in a buffer of exactly its size.
std::vector<std::uint8_t> encode_frame(Track track, std::uint8_t flags, std::uint32_t seq, std::uint64_t pts,
                                       std::span<const std::uint8_t> payload);

// Checks a complete header; nothing when it is acceptable. The checks run in wire order, so the
// first bad field decides.
std::optional<EsStreamError> check_header(std::span<const std::uint8_t, kHeaderSize> header);

// Incremental reader for one connection. Feed it every chunk read from the socket, then call
// next_frame() until it asks for more bytes.
//
// Payload bytes are copied once, straight from the pushed chunk into the frame they belong to;
// frames that are complete wait in order until next_frame() hands them out. A bad header is
// reported as soon as its 23 bytes are there, after every frame before it has been taken, and it
// is reported again on every later call: the stream cannot be resynchronised.
class FrameReader {
 public:
  void push(std::span<const std::uint8_t> bytes);

  // A frame; nothing when more bytes are needed; or the stream's error.
  expected<std::optional<EsFrame>, EsStreamError> next_frame();

 private:
  std::array<std::uint8_t, kHeaderSize> header_{};
  std::size_t header_len_ = 0;
  std::optional<EsFrame> filling_;
  std::size_t missing_ = 0;  // payload bytes `filling_` still lacks
  std::deque<EsFrame> ready_;
  std::optional<EsStreamError> error_;
};

// Per-track sequence numbers of one sender, shared by its sink callbacks and its control-frame
// writer. Each track starts at 0 and wraps after 4294967295.
class SeqCounters {
 public:
  std::uint32_t next(Track track);

 private:
  std::mutex mutex_;
  std::array<std::uint32_t, 3> next_{};
};

}  // namespace lumora::media::esstream

template <>
struct fmt::formatter<lumora::media::esstream::EsStreamError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const lumora::media::esstream::EsStreamError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<lumora::media::esstream::Track> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(lumora::media::esstream::Track t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(lumora::media::esstream::track_name(t), ctx);
  }
};
