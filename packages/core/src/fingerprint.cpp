/*
 * Hashes the bytes with OpenSSL and writes each digest byte as two hex digits, high nibble first.
 */
#include "lumora/core/fingerprint.hpp"

#include <openssl/evp.h>

namespace lumora {

std::string fingerprint_sha256(std::span<const std::uint8_t> der) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  std::string text;
  text.reserve(len * 3);
  for (unsigned int i = 0; i < len; ++i) {
    // The colon precedes each byte but the first: 64 digits and 31 colons for 32 bytes.
    if (i != 0) text += ':';
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace lumora
