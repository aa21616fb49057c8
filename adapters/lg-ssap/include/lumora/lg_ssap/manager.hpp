#pragma once
// The one owner of the connection to an LG TV: pairs and connects it, keeps and reuses its
// credentials, finds out which remote commands it takes, closes everything again, and turns the
// answers of a network search into TV records. Belongs to one task; no lock.
//
// Idle (no TV, capabilities all false) or connected. A connect first returns to idle and reaches
// connected only at its last step, so any failure leaves the manager idle.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumora/core/error.hpp"
#include "lumora/lg_ssap/keystore.hpp"
#include "lumora/lg_ssap/lg_tv.hpp"
#include "lumora/lg_ssap/pointer.hpp"
#include "lumora/protocol/payloads.hpp"
#include "lumora/tv/records.hpp"

namespace lumora::lg_ssap {

class TvManager {
 public:
  // How long a search waits for the store's paired marks once the network has answered: a store
  // that has not answered by then leaves the TVs of that search unmarked (its read still ends on
  // the store's thread, and a later search finds its choice made).
  static constexpr std::chrono::milliseconds kSearchStoreWait{500};

  // With the process's store (`default_keystore`: the Secret Service when its probe stores, else
  // the file), which nothing asks before the first record is loaded or saved.
  TvManager();
  // Shared with the store operations that run off the task: one that outlives its wait still has
  // its store.
  explicit TvManager(std::shared_ptr<KeyStore> keystore);

  TvManager(TvManager&&) noexcept = default;
  TvManager& operator=(TvManager&&) noexcept = default;

  // Disconnects whatever is connected, then connects, registers, saves the credentials and probes
  // the TV: its capabilities. Errors carry no text of the manager's own.
  boost::asio::awaitable<Result<tv::TvCapabilities>> connect(const tv::TvDevice& device);

  // The pointer socket first, then SSAP; capabilities all false. Never fails.
  boost::asio::awaitable<void> disconnect();

  // An SSDP search for `timeout`: the answers that look like LG TVs, in their order, each marked
  // paired when the store holds a client key for its device id. A store that cannot be read, does
  // not answer within kSearchStoreWait or is still busy with an earlier search's read marks none.
  // The connection is not touched.
  boost::asio::awaitable<Result<std::vector<tv::TvDevice>>> discover(std::chrono::nanoseconds timeout);

  // The connected TV's pointer socket, opened on first use and kept until disconnect or until it
  // stops working (the TV ended it, a write failed): the next use then opens a new one. A failure
  // leaves none, so the next use tries again. Only while a TV is connected.
  boost::asio::awaitable<SsapResult<PointerInput*>> pointer();

  // Starts the receiver application on the connected TV with what it needs to join the cast: the
  // desktop's address as the TV reaches it, the signaling port, the room and the TLS flag. Logs
  // "приёмник запущен на телевизоре" once the TV has answered.
  boost::asio::awaitable<Result<>> launch_receiver(std::string host, std::uint16_t port, std::string room,
                                                   bool tls);

  // One remote-control command. "unsupported" for "idr" and for a command whose capability is off
  // (every command while no TV is connected), without looking at anything else; "ok" once carried
  // out; "error" when it failed, with a warning that holds the reason (the caller learns only the
  // verdict).
  boost::asio::awaitable<protocol::ControlStatus> control(protocol::ControlPayload payload);

  // The commands sent as SSAP requests: true once the TV answered, false for a command that is not
  // one of them ("key", "pointer", "idr"). `args` is the payload's `args` (null when absent).
  boost::asio::awaitable<Result<bool>> try_control(protocol::ControlCmd cmd, json::Value args);

  // "key" and "pointer" over the pointer socket, which is opened first when none is open.
  boost::asio::awaitable<Result<>> pointer_control(protocol::ControlCmd cmd, json::Value args);

  // Why the connected TV's SSAP connection was found ended (by a command, or by this look at what
  // the TV sent), once: the manager went idle then, its pointer socket dropped too. Nothing while
  // the connection works, and after it was told.
  std::optional<std::string> take_lost();

  // Whether a TV is connected (and registered).
  bool connected() const { return lg_tv_.has_value(); }
  LgTv* lg_tv() { return lg_tv_ ? &*lg_tv_ : nullptr; }
  std::optional<PointerInput>& pointer_input() { return pointer_input_; }
  const tv::TvCapabilities& capabilities() const { return capabilities_; }
  KeyStore& keystore() { return *keystore_; }

 private:
  // One frame on the pointer socket, opened or reopened as needed.
  boost::asio::awaitable<Result<>> send_pointer_frame(std::string frame);
  // Leaves the connection when its SSAP stream is found ended, keeping the reason for take_lost.
  void drop_if_lost();

  std::optional<LgTv> lg_tv_;
  std::optional<PointerInput> pointer_input_;
  tv::TvCapabilities capabilities_;
  std::shared_ptr<KeyStore> keystore_;
  std::optional<std::string> lost_;
};

}  // namespace lumora::lg_ssap
