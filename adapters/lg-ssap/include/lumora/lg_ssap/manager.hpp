#pragma once
// The one owner of the connection to an LG TV: pairs and connects it, keeps and reuses its
// credentials, finds out which remote commands it takes, closes everything again, and turns the
// answers of a network search into TV records. Belongs to one task; no lock.
//
// Idle (no TV, capabilities all false) or connected. A connect first returns to idle and reaches
// connected only at its last step, so any failure leaves the manager idle.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "lumora/core/error.hpp"
#include "lumora/lg_ssap/keystore.hpp"
#include "lumora/lg_ssap/lg_tv.hpp"
#include "lumora/lg_ssap/pointer.hpp"
#include "lumora/tv/records.hpp"

namespace lumora::lg_ssap {

class TvManager {
 public:
  // With the store `default_keystore` chooses (the Secret Service when its probe works, else the
  // file).
  TvManager();
  explicit TvManager(std::unique_ptr<KeyStore> keystore);

  TvManager(TvManager&&) noexcept = default;
  TvManager& operator=(TvManager&&) noexcept = default;

  // Disconnects whatever is connected, then connects, registers, saves the credentials and probes
  // the TV: its capabilities. Errors carry no text of the manager's own.
  boost::asio::awaitable<Result<tv::TvCapabilities>> connect(const tv::TvDevice& device);

  // The pointer socket first, then SSAP; capabilities all false. Never fails.
  boost::asio::awaitable<void> disconnect();

  // An SSDP search for `timeout`: the answers that look like LG TVs, in their order, each marked
  // paired when the store holds a client key for its device id (a store that cannot be read
  // marks none). The connection is not touched.
  boost::asio::awaitable<Result<std::vector<tv::TvDevice>>> discover(std::chrono::nanoseconds timeout);

  // The connected TV's pointer socket, opened on first use and kept until disconnect. A failure
  // leaves none, so the next use tries again. Only while a TV is connected.
  boost::asio::awaitable<SsapResult<PointerInput*>> pointer();

  LgTv* lg_tv() { return lg_tv_ ? &*lg_tv_ : nullptr; }
  std::optional<PointerInput>& pointer_input() { return pointer_input_; }
  const tv::TvCapabilities& capabilities() const { return capabilities_; }
  KeyStore& keystore() { return *keystore_; }

 private:
  std::optional<LgTv> lg_tv_;
  std::optional<PointerInput> pointer_input_;
  tv::TvCapabilities capabilities_;
  std::unique_ptr<KeyStore> keystore_;
};

}  // namespace lumora::lg_ssap
