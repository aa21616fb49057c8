/*
 * Sends remote-control input to the TV over a WebSocket of its own, as short text frames of
 * "name:value" lines. Text from a caller becomes a RemoteButton through parse, button_frame puts
 * its wire name into a frame, and send writes it to the connection. Moves and clicks take the same
 * path through send. A failed send marks the object for good, so a caller that sees usable() turn
 * false has to connect a new one.
 */
#include "lumora/lg_ssap/pointer.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <utility>

#include "lumora/core/text.hpp"
#include "lumora/tv/tls.hpp"
#include "ws_client.hpp"

namespace lumora::lg_ssap {
namespace {

namespace asio = boost::asio;
using Key = RemoteButton::Key;

struct Name {
  Key key;
  std::string_view wire;
  std::string_view other;  // another accepted name, or empty
};

// Row order matters: name() uses the key's numeric value as the index, so each row must stand at
// its enumerator's position. Key::digit has no row.
constexpr std::array<Name, 24> kNames{{
    {Key::up, "UP", ""},
    {Key::down, "DOWN", ""},
    {Key::left, "LEFT", ""},
    {Key::right, "RIGHT", ""},
    {Key::enter, "ENTER", "OK"},
    {Key::back, "BACK", ""},
    {Key::exit, "EXIT", ""},
    {Key::home, "HOME", ""},
    {Key::menu, "MENU", ""},
    {Key::info, "INFO", ""},
    {Key::red, "RED", ""},
    {Key::green, "GREEN", ""},
    {Key::yellow, "YELLOW", ""},
    {Key::blue, "BLUE", ""},
    {Key::volume_up, "VOLUMEUP", "VOLUME_UP"},
    {Key::volume_down, "VOLUMEDOWN", "VOLUME_DOWN"},
    {Key::mute, "MUTE", ""},
    {Key::channel_up, "CHANNELUP", "CHANNEL_UP"},
    {Key::channel_down, "CHANNELDOWN", "CHANNEL_DOWN"},
    {Key::play, "PLAY", ""},
    {Key::pause, "PAUSE", ""},
    {Key::stop, "STOP", ""},
    {Key::rewind, "REWIND", ""},
    {Key::fast_forward, "FASTFORWARD", "FORWARD"},
}};

}  // namespace

std::string RemoteButton::name() const {
  // Digits are handled before the lookup because the table has no row for them; digit 7 gives "7".
  if (key_ == Key::digit) return std::string(1, static_cast<char>('0' + digit_));
  return std::string(kNames[static_cast<std::size_t>(key_)].wire);
}

// Accepts either name in any ASCII case, with white space around it. For example, " volume_up "
// becomes "VOLUME_UP", matches the second name of Key::volume_up, and is later sent as "VOLUMEUP".
// "7" becomes a digit, while "10" and blank text give nullopt.
std::optional<RemoteButton> RemoteButton::parse(std::string_view text) {
  std::string upper(trim_white_space(text));
  if (upper.empty()) return std::nullopt;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper.size() == 1 && upper[0] >= '0' && upper[0] <= '9')
    return RemoteButton::digit(static_cast<std::uint8_t>(upper[0] - '0'));
  for (const auto& n : kNames) {
    if (upper == n.wire || (!n.other.empty() && upper == n.other)) return RemoteButton(n.key);
  }
  return std::nullopt;
}

// The empty line at the end closes the frame. Arguments 5, -3, 1 give the lines "type:move",
// "dx:5", "dy:-3", "down:1" and then the empty one.
std::string move_frame(std::int32_t dx, std::int32_t dy, std::int32_t down) {
  return fmt::format("type:move\ndx:{}\ndy:{}\ndown:{}\n\n", dx, dy, down);
}

std::string click_frame() { return "type:click\n\n"; }

std::string button_frame(RemoteButton button) {
  return fmt::format("type:button\nname:{}\n\n", button.name());
}

PointerInput::PointerInput(std::shared_ptr<detail::WsConnection> connection)
    : connection_(std::move(connection)) {}
// Moving empties the source's connection_, so its destructor does not abort the socket that the
// new object now owns.
PointerInput::PointerInput(PointerInput&&) noexcept = default;
PointerInput& PointerInput::operator=(PointerInput&& other) noexcept {
  if (this != &other) {
    // The socket held so far is aborted before its pointer is overwritten, as the destructor would
    // do. The self-assignment test keeps this from aborting the very connection being kept.
    if (connection_) connection_->abort();
    connection_ = std::move(other.connection_);
    failed_ = other.failed_;
    closed_by_tv_ = other.closed_by_tv_;
  }
  return *this;
}
PointerInput::~PointerInput() {
  if (connection_) connection_->abort();
}

asio::awaitable<SsapResult<PointerInput>> PointerInput::connect(std::string url,
                                                                std::optional<std::string> fingerprint,
                                                                std::chrono::nanoseconds limit,
                                                                std::chrono::nanoseconds send_limit) {
  // Stays empty for a plain socket, and the fingerprint then goes unused.
  std::optional<tv::tls::TofuClientConfig> tls;
  // Only these six lower-case characters mean TLS; the pointer socket pins, it records nothing.
  if (url.starts_with("wss://")) tls = tv::tls::tofu_client_config(std::move(fingerprint));
  auto target = detail::parse_ws_url(url);
  if (!target) co_return lumora::unexpected(SsapError::transport(std::move(target.error())));
  // The TV sends nothing here; whatever it might send is not kept.
  auto connection =
      co_await detail::WsConnection::connect(std::move(*target), std::move(tls), limit, send_limit,
                                             /*keep_text=*/false);
  if (!connection) co_return lumora::unexpected(SsapError::transport(std::move(connection.error())));
  co_return PointerInput(std::move(*connection));
}

asio::awaitable<SsapResult<>> PointerInput::send(std::string frame) {
  if (!connection_) co_return lumora::unexpected(SsapError::transport("the pointer socket is closed"));
  auto sent = co_await connection_->send_text(std::move(frame));
  if (!sent) {
    // Never cleared on this object, so usable() stays false after one failed send, whatever the
    // cause.
    failed_ = true;
    closed_by_tv_ = sent.error().kind == detail::WsFrame::Kind::closed;
    co_return lumora::unexpected(SsapError::transport(std::move(sent.error().text)));
  }
  co_return SsapResult<>();
}

// Asking the connection as well lets a socket that ended between sends be noticed without writing
// to it.
bool PointerInput::usable() const { return connection_ && !failed_ && !connection_->ended(); }

asio::awaitable<SsapResult<>> PointerInput::move_pointer(std::int32_t dx, std::int32_t dy, bool down) {
  co_return co_await send(move_frame(dx, dy, down ? 1 : 0));
}

asio::awaitable<SsapResult<>> PointerInput::click() { co_return co_await send(click_frame()); }

asio::awaitable<SsapResult<>> PointerInput::button(RemoteButton button) {
  co_return co_await send(button_frame(button));
}

asio::awaitable<void> PointerInput::close() {
  if (!connection_) co_return;
  // Taken out before the wait, so a send or second close arriving meanwhile finds no connection
  // and returns at once. The destructor then has nothing left to abort.
  auto connection = std::move(connection_);
  co_await connection->close(kCloseReplyLimit);
}

}  // namespace lumora::lg_ssap
