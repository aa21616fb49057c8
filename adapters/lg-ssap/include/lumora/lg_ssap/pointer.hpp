#pragma once
// The TV's pointer input socket: a second WebSocket, at an address the TV hands out over SSAP,
// that takes plain-text frames moving the pointer, clicking and pressing remote buttons. The TV
// answers nothing on it. A "wss://" address is pinned to the TV's certificate fingerprint (or
// trusts the first certificate when none is known); any other address is opened without TLS.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumora/lg_ssap/ssap.hpp"

namespace lumora::lg_ssap {

// One of the remote's buttons; `digit` holds 0 to 9.
class RemoteButton {
 public:
  enum class Key {
    up,
    down,
    left,
    right,
    enter,
    back,
    exit,
    home,
    menu,
    info,
    red,
    green,
    yellow,
    blue,
    volume_up,
    volume_down,
    mute,
    channel_up,
    channel_down,
    play,
    pause,
    stop,
    rewind,
    fast_forward,
    digit,
  };

  constexpr RemoteButton(Key key) : key_(key) {}
  static constexpr RemoteButton digit(std::uint8_t value) { return RemoteButton(Key::digit, value); }

  Key key() const { return key_; }
  std::uint8_t digit_value() const { return digit_; }

  // The wire name: "UP", ..., "FASTFORWARD", or the digit itself ("0" to "9").
  std::string name() const;

  // The wire name or one of the other accepted names ("OK", "VOLUME_UP", "VOLUME_DOWN",
  // "CHANNEL_UP", "CHANNEL_DOWN", "FORWARD") in any ASCII letter case, with white space around it
  // dropped; one digit is a digit button. Anything else is none.
  static std::optional<RemoteButton> parse(std::string_view text);

  friend bool operator==(const RemoteButton&, const RemoteButton&) = default;

 private:
  constexpr RemoteButton(Key key, std::uint8_t digit) : key_(key), digit_(digit) {}
  Key key_;
  std::uint8_t digit_ = 0;
};

// "type:move\ndx:{}\ndy:{}\ndown:{}\n\n"
std::string move_frame(std::int32_t dx, std::int32_t dy, std::int32_t down);
// "type:click\n\n"
std::string click_frame();
// "type:button\nname:{}\n\n"
std::string button_frame(RemoteButton button);

class PointerInput {
 public:
  // Opens the socket; every failure (a bad URL, a refused connection, a changed certificate, a
  // failed handshake, `limit` passed) is `Transport`. Each frame's write may take `send_limit`.
  static boost::asio::awaitable<SsapResult<PointerInput>> connect(
      std::string url, std::optional<std::string> fingerprint, std::chrono::nanoseconds limit = kConnectLimit,
      std::chrono::nanoseconds send_limit = kSendLimit);

  PointerInput(PointerInput&&) noexcept;
  PointerInput& operator=(PointerInput&&) noexcept;
  ~PointerInput();  // drops the socket without a close handshake

  // Whether the socket still works: the TV has not ended it and no write failed.
  bool usable() const;
  // A write failed because the TV had ended the socket (its close, or the end of its bytes).
  bool closed_by_tv() const { return closed_by_tv_; }

  // One frame as one text message. A failure is `Transport`, and the socket is no longer usable.
  boost::asio::awaitable<SsapResult<>> send(std::string frame);
  boost::asio::awaitable<SsapResult<>> move_pointer(std::int32_t dx, std::int32_t dy, bool down);
  boost::asio::awaitable<SsapResult<>> click();
  boost::asio::awaitable<SsapResult<>> button(RemoteButton button);

  // A close frame without status code, at most `kCloseReplyLimit` for the TV's answer; never fails.
  boost::asio::awaitable<void> close();

 private:
  explicit PointerInput(std::shared_ptr<detail::WsConnection> connection);
  std::shared_ptr<detail::WsConnection> connection_;
  bool failed_ = false;
  bool closed_by_tv_ = false;
};

}  // namespace lumora::lg_ssap
