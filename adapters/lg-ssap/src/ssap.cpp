/*
 * Speaks SSAP to a TV: JSON messages over one WebSocket, each answer matched to its request by id.
 * connect opens the socket, register_ must then obtain the client key, and the typed calls go
 * through request, which sends with send_json and waits in recv_until. Both the wait and
 * check_connection take frames from the same queue and drop those they do not expect, so calls on
 * one client must run one after another. The first socket failure is remembered in broken_, and
 * later calls fail from it without touching the socket.
 */
#include "lumora/lg_ssap/ssap.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "answers.hpp"
#include "lumora/core/async_channel.hpp"
#include "lumora/core/log.hpp"
#include "lumora/tv/tls.hpp"
#include "ws_client.hpp"

namespace lumora::lg_ssap {
namespace {

namespace asio = boost::asio;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSsapTarget = "lumora_lg_ssap::ssap";
using detail::kKeyMember;

constexpr std::string_view kPermissions[] = {
    "LAUNCH",
    "LAUNCH_WEBAPP",
    "APP_TO_APP",
    "CLOSE",
    "CONTROL_AUDIO",
    "CONTROL_DISPLAY",
    "CONTROL_INPUT_JOYSTICK",
    "CONTROL_INPUT_MEDIA_PLAYBACK",
    "CONTROL_INPUT_TEXT",
    "CONTROL_INPUT_TV",
    "CONTROL_MOUSE_AND_KEYBOARD",
    "CONTROL_POWER",
    "READ_APP_STATUS",
    "READ_CURRENT_CHANNEL",
    "READ_INPUT_DEVICE_LIST",
    "READ_INSTALLED_APPS",
    "READ_NETWORK_STATE",
    "READ_POWER_STATE",
    "READ_RUNNING_APPS",
    "READ_TV_CHANNEL_LIST",
    "WRITE_NOTIFICATION_TOAST",
};

// Turns a bracketed IPv6 host into the bare address for the socket target: "[::1]" gives "::1",
// while "tv.local" is returned unchanged.
std::string strip_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

// Holds the part of the registration that is the same for every TV; register_ adds the client key
// when there is one.
json::Value handshake_payload() {
  json::Array permissions;
  for (auto p : kPermissions) permissions.emplace_back(p);
  json::Object manifest;
  manifest.set("appVersion", "1.1");
  manifest.set("manifestVersion", 1);
  manifest.set("permissions", std::move(permissions));
  json::Object payload;
  payload.set("forcePairing", false);
  payload.set("manifest", std::move(manifest));
  payload.set("pairingType", "PROMPT");
  return payload;
}

SsapClient::SsapClient(std::shared_ptr<detail::WsConnection> connection, std::shared_ptr<Notify> notify,
                       std::optional<std::string> fingerprint, const SsapConfig& config)
    : connection_(std::move(connection)),
      notify_(std::move(notify)),
      fingerprint_(std::move(fingerprint)),
      request_timeout_(config.request_timeout),
      pairing_timeout_(config.pairing_timeout) {}

// The source is left without a connection, so destroying it does not abort the moved one.
SsapClient::SsapClient(SsapClient&&) noexcept = default;
SsapClient& SsapClient::operator=(SsapClient&& other) noexcept {
  if (this != &other) {
    // Without this the old socket would be replaced without being aborted. All the state that
    // describes a connection moves with it, including next_id_, so ids carry on from where the
    // source had got to.
    if (connection_) connection_->abort();
    connection_ = std::move(other.connection_);
    notify_ = std::move(other.notify_);
    fingerprint_ = std::move(other.fingerprint_);
    request_timeout_ = other.request_timeout_;
    pairing_timeout_ = other.pairing_timeout_;
    next_id_ = other.next_id_;
    broken_ = std::move(other.broken_);
    closed_by_tv_ = other.closed_by_tv_;
  }
  return *this;
}

SsapClient::~SsapClient() {
  if (connection_) connection_->abort();
}

asio::awaitable<SsapResult<SsapClient>> SsapClient::connect(SsapConfig config, nanoseconds limit) {
  LUMORA_DEBUG(kSsapTarget, "ssap connect", {"url", config.url()});
  detail::WsTarget target{strip_brackets(config.host), config.port, config.secure, "/"};
  std::optional<tv::tls::TofuClientConfig> tls;
  std::shared_ptr<tv::tls::SeenCell> seen;
  // The seen cell is shared with the TLS configuration. Its pointer is copied here because tls is
  // moved into the connect call, and its value is read only once the connection is up. A plain
  // connection has no cell and so reports no fingerprint.
  if (config.secure) {
    tls = tv::tls::tofu_client_config(config.fingerprint);
    seen = tls->seen;
  }
  // A request's write is bounded like its answer: a TV that stops reading cannot hold the caller.
  auto connection = co_await detail::WsConnection::connect(std::move(target), std::move(tls), limit,
                                                           config.request_timeout);
  if (!connection) co_return lumora::unexpected(SsapError::transport(std::move(connection.error())));
  // One Notify is shared by the connection, which wakes it, and the client, which waits on it in
  // recv_until.
  auto notify = std::make_shared<Notify>(co_await asio::this_coro::executor);
  (*connection)->set_waker(notify);
  co_return SsapClient(std::move(*connection), std::move(notify), seen ? seen->get() : std::nullopt, config);
}

// Ids count upwards and are not reused within a client, so a late answer to an earlier request
// cannot pass for the current one.
std::string SsapClient::take_id() { return std::to_string(next_id_++); }

SsapResult<> SsapClient::usable() const {
  if (broken_) return lumora::unexpected(SsapError::transport(*broken_));
  return {};
}

// Finds out without waiting whether the socket still works, by emptying the queue of received
// frames. It must not run while a request is pending, because it would discard that request's
// answer.
SsapResult<> SsapClient::check_connection() {
  // Tested before usable(), which would report the same loss as a plain transport error, since
  // broken_ is set as well.
  if (closed_by_tv_) return lumora::unexpected(SsapError::closed());
  if (auto ok = usable(); !ok) return ok;
  while (auto frame = connection_->try_recv()) {
    if (frame->kind == detail::WsFrame::Kind::text) {
      LUMORA_WARN(kSsapTarget, "сообщение SSAP не относится к текущему запросу",
                  {"text", mask_client_key_text(frame->text)});
      continue;
    }
    // A frame that is not text reports the end of the connection, and its text is the reason.
    broken_ = frame->text;
    closed_by_tv_ = frame->kind == detail::WsFrame::Kind::closed;
    if (closed_by_tv_) return lumora::unexpected(SsapError::closed());
    return lumora::unexpected(SsapError::transport(frame->text));
  }
  return {};
}

asio::awaitable<SsapResult<>> SsapClient::send_json(const json::Value& value) {
  if (auto ok = usable(); !ok) co_return ok;
  std::string text = json::to_string(value);
  // Only the logged copy is masked; the frame is sent with the real key.
  LUMORA_DEBUG(kSsapTarget, "ssap →", {"text", mask_client_key_text(text)});
  auto sent = co_await connection_->send_text(std::move(text));
  if (!sent) {
    // Copied, not moved, because the same text is still needed for the error returned below.
    broken_ = sent.error().text;
    closed_by_tv_ = sent.error().kind == detail::WsFrame::Kind::closed;
    if (closed_by_tv_) co_return lumora::unexpected(SsapError::closed());
    co_return lumora::unexpected(SsapError::transport(std::move(sent.error().text)));
  }
  co_return SsapResult<>();
}

// Owns its id, as recv_until takes it by reference and reads it after each wait.
asio::awaitable<SsapResult<json::Value>> SsapClient::recv_for(std::string id, nanoseconds timeout) {
  co_return co_await recv_until(id, Clock::now() + timeout, timeout);
}

// Waits for the answer with this id. `reported` is the duration named in a timeout error, passed
// separately because the deadline alone does not tell how long the caller was willing to wait. A
// timeout leaves the client usable: the late answer is dropped as unrelated by whichever call
// reads it.
asio::awaitable<SsapResult<json::Value>> SsapClient::recv_until(const std::string& id, TimePoint deadline,
                                                                nanoseconds reported) {
  if (auto ok = usable(); !ok) co_return lumora::unexpected(std::move(ok.error()));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Checked on every pass and before reading, so a stream of unrelated messages cannot stretch
    // the wait past the deadline.
    if (Clock::now() >= deadline) co_return lumora::unexpected(SsapError::timeout(reported));
    auto frame = connection_->try_recv();
    if (!frame) {
      // The timer only wakes the loop, which looks at the clock again; the read goes on.
      timer.expires_at(deadline);
      // The handler holds its own reference to the Notify, since it may still run after the client
      // has gone. A cancelled timer arrives with an error code and wakes nobody.
      timer.async_wait([notify = notify_](boost::system::error_code ec) {
        if (!ec) notify->wake();
      });
      co_await notify_->wait();
      timer.cancel();
      continue;
    }
    if (frame->kind != detail::WsFrame::Kind::text) {
      broken_ = frame->text;
      closed_by_tv_ = frame->kind == detail::WsFrame::Kind::closed;
      if (closed_by_tv_) co_return lumora::unexpected(SsapError::closed());
      co_return lumora::unexpected(SsapError::transport(std::move(frame->text)));
    }
    LUMORA_DEBUG(kSsapTarget, "ssap ←", {"text", mask_client_key_text(frame->text)});
    auto value = json::parse(frame->text);
    // Malformed JSON fails this call only; broken_ is not set, so the next request may still use
    // the socket.
    if (!value) co_return lumora::unexpected(SsapError::json(value.error().to_string()));
    const std::string* answer_id = detail::string_member(*value, "id");
    // A message without a string id matches nothing and is dropped with a warning.
    if (answer_id && *answer_id == id) co_return std::move(*value);
    LUMORA_WARN(kSsapTarget, "сообщение SSAP не относится к текущему запросу",
                {"text", mask_client_key_text(frame->text)});
  }
}

// Registers with the TV, offering the stored key if there is one. Each answer either ends the
// call, with an error or with a key, or says that the user is being asked, which moves the
// deadline and keeps the loop waiting for the same id.
asio::awaitable<SsapResult<Registration>> SsapClient::register_(std::optional<std::string> client_key) {
  std::string id = take_id();
  json::Value payload = handshake_payload();
  if (client_key) payload.as_object()->set(std::string(kKeyMember), *client_key);
  json::Object message;
  message.set("id", id);
  message.set("payload", std::move(payload));
  message.set("type", "register");
  if (auto sent = co_await send_json(message); !sent) co_return lumora::unexpected(std::move(sent.error()));

  // Until the TV says that it is asking the user, it has only the ordinary request timeout to
  // answer.
  TimePoint deadline = Clock::now() + request_timeout_;
  nanoseconds reported = request_timeout_;
  std::optional<TimePoint> pairing_end;
  for (;;) {
    auto answer = co_await recv_until(id, deadline, reported);
    if (!answer) co_return lumora::unexpected(std::move(answer.error()));
    auto step = detail::classify_registration(*answer);
    if (!step) co_return lumora::unexpected(std::move(step.error()));
    if (*step) co_return Registration{std::move(**step), fingerprint_};
    // The prompt is shown: each further answer may take the pairing timeout, all of them together
    // twice that from the first prompt.
    auto now = Clock::now();
    // Fixed once, at the first prompt. With a pairing timeout of 60 s and prompts at 0, 50 and 100
    // s, the deadlines are 60, 110 and then 120 s, not 160, and a timeout after the last one
    // reports 120 s.
    if (!pairing_end) pairing_end = now + 2 * pairing_timeout_;
    deadline = now + pairing_timeout_;
    reported = pairing_timeout_;
    if (deadline > *pairing_end) {
      deadline = *pairing_end;
      reported = 2 * pairing_timeout_;
    }
  }
}

asio::awaitable<SsapResult<json::Value>> SsapClient::request(std::string uri, json::Value payload) {
  std::string id = take_id();
  json::Object message;
  message.set("id", id);
  message.set("payload", std::move(payload));
  message.set("type", "request");
  message.set("uri", std::move(uri));
  if (auto sent = co_await send_json(message); !sent) co_return lumora::unexpected(std::move(sent.error()));
  auto answer = co_await recv_until(id, Clock::now() + request_timeout_, request_timeout_);
  if (!answer) co_return lumora::unexpected(std::move(answer.error()));
  // An answer with the right id may still be a refusal; classify_response decides between payload
  // and error.
  co_return detail::classify_response(*answer);
}

asio::awaitable<SsapResult<json::Value>> SsapClient::launch(std::string app_id, json::Value params) {
  json::Object payload;
  payload.set("id", std::move(app_id));
  // A null params is left out of the message altogether.
  if (!params.is_null()) payload.set("params", std::move(params));
  co_return co_await request("ssap://system.launcher/launch", std::move(payload));
}

asio::awaitable<SsapResult<>> SsapClient::set_mute(bool mute) {
  json::Object payload;
  payload.set("mute", mute);
  auto answer = co_await request("ssap://audio/setMute", std::move(payload));
  // Only success matters here; the payload of the answer is dropped.
  if (!answer) co_return lumora::unexpected(std::move(answer.error()));
  co_return SsapResult<>();
}

asio::awaitable<SsapResult<std::string>> SsapClient::pointer_socket_url() {
  auto answer =
      co_await request("ssap://com.webos.service.networkinput/getPointerInputSocket", json::Object());
  if (!answer) co_return lumora::unexpected(std::move(answer.error()));
  if (const std::string* path = detail::string_member(*answer, "socketPath")) co_return *path;
  co_return lumora::unexpected(SsapError::tv("ответ без socketPath"));
}

// Only a failed request is an error. An answer without "devices", or with a list that cannot be
// decoded, gives an empty list, so callers cannot tell those cases from a TV with no inputs.
asio::awaitable<SsapResult<std::vector<ExternalInput>>> SsapClient::external_inputs() {
  auto answer = co_await request("ssap://tv/getExternalInputList", json::Object());
  if (!answer) co_return lumora::unexpected(std::move(answer.error()));
  const json::Object* payload = answer->as_object();
  const json::Value* devices = payload ? payload->find("devices") : nullptr;
  if (!devices) co_return std::vector<ExternalInput>();
  auto inputs = json::decode<std::vector<ExternalInput>>(*devices);
  co_return inputs ? std::move(*inputs) : std::vector<ExternalInput>();
}

asio::awaitable<void> SsapClient::close() {
  if (!connection_) co_return;
  // Both steps come before the wait: the connection is taken out so that a second close returns at
  // once, and broken_ is set so that later calls stop in usable() instead of reaching the empty
  // pointer.
  auto connection = std::move(connection_);
  broken_ = "connection closed by the client";
  co_await connection->close(kCloseReplyLimit);
}

}  // namespace lumora::lg_ssap
