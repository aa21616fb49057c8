#pragma once
// Certificate fingerprints: the SHA-256 digest of a certificate's DER bytes as 32 upper-case hex
// pairs joined by ":" (always 95 characters, e.g. "0A:1B:...:FF"). Self-signed endpoints (the
// signaling server, the es-stream listener, TVs) are known and pinned by this text.

#include <cstdint>
#include <span>
#include <string>

namespace lumora {

std::string fingerprint_sha256(std::span<const std::uint8_t> der);

}  // namespace lumora
