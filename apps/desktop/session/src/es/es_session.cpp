/*
 * Runs the es-stream from the run task: it opens a transport, builds the encoding pipeline, tells
 * the receiver where to connect, and then reacts to what the pipeline and the transport report
 * until the stream is stopped. Encoded frames go from the pipeline straight into the transport's
 * queue, while events and the receiver's controls come back through the handlers here. They share
 * `es_`, which is filled as the last step of a successful start and emptied as the first step of a
 * stop, so the handlers check it before touching the sender or the transport.
 */
#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "lumora/core/log.hpp"
#include "lumora/session/net.hpp"
#include "runtime.hpp"

namespace lumora::session {
namespace {

constexpr std::string_view kEsSessionTarget = "lumora_session";

// An IPv4 peer can show up in IPv6 form (::ffff:a.b.c.d), which never compares equal to the plain
// a.b.c.d. Both sides of the admission check pass through here first.
boost::asio::ip::address plain_address(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool own_address(const boost::asio::ip::address& a) {
  if (a.is_loopback()) return true;
  const auto local = net::local_ipv4s();
  return std::find(local.begin(), local.end(), a) != local.end();
}

// A receiver on this machine may reach signaling through one of its addresses and the es-stream
// through another: any of them stands for this host.
bool same_host(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
  return a == b || (own_address(a) && own_address(b));
}

}  // namespace

boost::asio::awaitable<void> Runtime::start_es_stream(std::optional<Uuid> hello) {
  // Waits for the old transport to end, within its shutdown limit, so that its port can be bound
  // again. It also leaves `es_` empty should any step below fail.
  co_await stop_es_stream("restart");
  // The receiver waits for "es-stream-open": without a stream it is told why, and its next hello
  // tries again.
  auto failed = [&](std::string text) {
    // The payload takes a copy of `text`, because `fail` below moves it away. Without a hello
    // there is no request to answer, and only `fail` reports the error.
    if (hello)
      send(protocol::ErrorPayload{.code = "es-stream-unavailable", .message = text, .relates_to = *hello});
    fail(std::move(text));
  };

  auto resolved = co_await resolve_stream_config();
  if (!resolved) {
    failed(fmt::format("capture source: {}", resolved.error().to_string()));
    co_return;
  }
  media::StreamConfig stream = std::move(resolved->config);
  // The portal session that this settings step opened stays with the es-stream, apart from a
  // WebRTC stream's.
  std::optional<media::portal::PortalCapture> capture = std::move(resolved->capture);

  const auto local = net::local_ipv4s();
  // These names go into the self-signed certificate, so it covers whichever local address the
  // receiver connects to.
  std::vector<std::string> cert_hosts{"localhost", "127.0.0.1"};
  for (const auto& address : local) cert_hosts.push_back(address.to_string());

  // The address the receiver is told: the one on the route to the TV when one is known.
  std::optional<std::string> own;
  auto tv_host =
      status([](Status& s) { return s.tv.device ? std::optional(s.tv.device->host) : std::nullopt; });
  if (tv_host)
    if (auto address = net::local_ip_for(*tv_host)) own = address->to_string();
  // With no TV known, or no route to it, the first local address serves. If there is none either,
  // `own` stays empty, which lets an offered relay be used even when the policy does not demand
  // it.
  if (!own && !local.empty()) own = local.front().to_string();

  auto relay = es_relay_target(own.has_value());
  // A relay target exists only if `ice_servers` and `es_relay` are both set, so these dereferences
  // hold. The receiver dials the relay's host but TLS ends here, so the certificate must name that
  // host too.
  if (relay) cert_hosts.push_back(negotiation_.ice_servers->es_relay->host);

  // The queue limit follows the bitrate: at 8000 kbps of video it is (8000 + 128) * 1000 / 8 * 2 =
  // 2,032,000 bytes. Through a relay the peer address is the relay's own, so there is no admission
  // check by address.
  auto transport = EsTransport::start(EsTransportConfig{
      .bind = {boost::asio::ip::address_v4::any(), config_.es_stream_port},
      .tls = config_.es_stream_tls,
      .cert_hosts = std::move(cert_hosts),
      .relay = relay,
      .queue_limit_bytes = es_queue_limit(stream.bitrate_kbps),
      .admit = relay ? nullptr : es_admission(hello),
      .timings = es_timings_,
  });
  if (!transport) {
    failed(fmt::format("es-stream: {}", transport.error().to_string()));
    co_return;
  }

  auto created = media_->create_es(stream);
  if (!created) {
    failed(fmt::format("граф es-stream: {}", created.error().to_string()));
    // The transport is already running here. Its destructor would only request a stop, while
    // `shutdown` also waits for the task to finish.
    co_await EsTransport::shutdown(std::move(transport->object));
    co_return;
  }
  // The frames go to the transport's bounded queue from the pipeline's threads, never through the
  // run task, which may be awaiting a dialog or a TV.
  created->object->set_frame_sink(transport->object.frame_sink());
  if (auto started = created->object->start(); !started) {
    failed(fmt::format("старт графа es-stream: {}", started.error().outermost()));
    co_await EsTransport::shutdown(std::move(transport->object));
    co_return;
  }

  const auto& encoder = created->object->encoder();
  // The bound port, not the configured one: they differ when the configuration says 0 and the
  // system picks. In relay mode nothing is bound and this is 0.
  const std::uint16_t port = transport->object.local_addr().port();
  LUMORA_INFO(kEsSessionTarget, "es-stream запущен", {"encoder", encoder.name},
              {"pipeline", created->object->description()}, {"port", port});
  stream_state(protocol::Transport::es_stream, "listening");
  emit(event::StreamStarted{encoder.name, encoder.hardware});

  // The frame rate is capped before narrowing: 70000 becomes 65535 instead of wrapping to 4464.
  protocol::EsStreamOpenPayload open{
      .host = own.value_or("127.0.0.1"),
      .port = port,
      .tls = config_.es_stream_tls,
      .video = {.codec = protocol::VideoCodec::h264,
                .w = stream.width.value_or(1920),
                .h = stream.height.value_or(1080),
                .fps = static_cast<std::uint16_t>(
                    std::min<std::uint32_t>(stream.fps, std::numeric_limits<std::uint16_t>::max()))},
      .audio = {.codec = protocol::AudioCodec::opus, .sr = 48000, .ch = 2},
  };
  // The receiver must dial the relay, so its host and port replace the local ones set above.
  if (relay) {
    open.host = negotiation_.ice_servers->es_relay->host;
    open.port = negotiation_.ice_servers->es_relay->port;
    open.relay = true;
  }
  send(std::move(open));

  // There is no suspension between sending the open message and this point. Events already waiting
  // in the channels move in with their receivers.
  es_.emplace(EsSession{.sender = std::move(created->object),
                        .transport = std::move(transport->object),
                        .capture = std::move(capture),
                        .events = std::move(created->events),
                        .transport_events = std::move(transport->events)});
}

// Builds the check that the transport runs on each directly accepted connection. An empty function
// means no check at all, so refusing everyone takes a real function that returns false.
std::function<bool(const boost::asio::ip::address&)> Runtime::es_admission(const std::optional<Uuid>& hello) {
  if (!hello_sender_) return nullptr;
  auto room = status([](Status& s) { return s.room; });
  if (!room || !hello) {
    LUMORA_WARN(kEsSessionTarget, "es-stream без запросившего приёмника: подключений не примет никто");
    return [](const boost::asio::ip::address&) { return false; };
  }
  // Everything is captured by value, as the check outlives this call and runs on the transport's
  // strand. The requester's address is looked up anew for each connection, and no answer means
  // refusal.
  return [sender = hello_sender_, room = *room, hello = *hello](const boost::asio::ip::address& from) {
    auto asked = sender(room, hello);
    return asked && same_host(plain_address(*asked), plain_address(from));
  };
}

// Returns nothing when the stream should listen directly. A relay is chosen if the policy is
// `relay`, or if this host has no address to offer; both cases also need a session token.
std::optional<RelayTarget> Runtime::es_relay_target(bool own_address) const {
  const auto& ice = negotiation_.ice_servers;
  if (!ice || !ice->es_relay) return std::nullopt;
  if (!negotiation_.session_token) {
    LUMORA_WARN(kEsSessionTarget, "ретранслятор es-stream предложен, но сессионного токена нет");
    return std::nullopt;
  }
  const bool forced = ice->policy == protocol::IceTransportPolicy::relay;
  if (own_address && !forced) return std::nullopt;
  const auto& relay = *ice->es_relay;
  LUMORA_INFO(kEsSessionTarget, "es-stream пойдёт через ретранслятор", {"host", relay.host},
              {"port", relay.port},
              {"reason", forced ? "политика relay" : "нет своего адреса для телевизора"});
  return RelayTarget{.addr = fmt::format("{}:{}", relay.host, relay.port),
                     .token = *negotiation_.session_token};
}

void Runtime::on_es_event(media::EsEvent event) {
  if (auto* frame = std::get_if<media::EsEvent::Frame>(&event.value)) {
    // An event already taken from the channel may be handled after the stream has stopped.
    if (!es_) return;
    // The receiver fell behind and lost the frames up to the next key frame: make it come now.
    if (es_->transport.send(std::move(frame->frame))) es_->sender->request_keyframe();
  } else if (auto* error = std::get_if<media::EsEvent::Error>(&event.value)) {
    fail(fmt::format("граф es-stream: {}", error->message));
  } else {
    LUMORA_DEBUG(kEsSessionTarget, "es-stream: конец потока графа");
  }
}

void Runtime::on_es_transport_event(EsTransportEvent event) {
  namespace e = es_transport_event;
  if (auto* connected = std::get_if<e::Connected>(&event)) {
    LUMORA_INFO(kEsSessionTarget, "телевизор подключился к es-stream", {"peer", connected->peer});
    stream_state(protocol::Transport::es_stream, "connected");
    emit(event::ConnectionState{"connected"});
    // The queue drops media until the first key frame after a connection, so asking for one now
    // shortens the receiver's wait for a picture.
    if (es_) es_->sender->request_keyframe();
  } else if (auto* control = std::get_if<e::Control>(&event)) {
    on_es_control(std::move(control->message));
  } else if (auto* bad = std::get_if<e::BadControl>(&event)) {
    LUMORA_WARN(kEsSessionTarget, "es-stream: не разобрано управляющее сообщение", {"error", bad->error});
  } else if (auto* gone = std::get_if<e::Disconnected>(&event)) {
    LUMORA_INFO(kEsSessionTarget, "телевизор отключился от es-stream", {"reason", gone->reason});
    // Only the connection has ended. The transport goes back to accepting, or dials the relay
    // again, so `es_` stays.
    stream_state(protocol::Transport::es_stream, "listening");
    emit(event::ConnectionState{"disconnected"});
  } else if (auto* error = std::get_if<e::Error>(&event)) {
    // Accept and relay failures arrive here while the transport retries by itself after a pause.
    fail(fmt::format("es-stream: {}", error->message));
  } else if (auto* refused = std::get_if<e::Refused>(&event)) {
    // Not a failure of the session: the stream waits for its receiver. The window is told whom it
    // turned away, so that a receiver that cannot connect is not a mystery.
    std::string text = fmt::format(
        "es-stream: подключение с {} отклонено: это не приёмник, запросивший поток", refused->peer);
    LUMORA_WARN(kEsSessionTarget, "es-stream: подключение не от запросившего приёмника закрыто",
                {"peer", refused->peer});
    status([&](Status& s) { s.last_error = text; });
    emit(event::Error{std::move(text)});
  }
}

void Runtime::on_es_control(protocol::Message message) {
  if (auto* stats = std::get_if<protocol::StatsPayload>(&message.body)) {
    status([&](Status& s) { s.tv_stats = *stats; });
    emit(event::TvStats{std::move(*stats)});
  } else if (auto* stop = std::get_if<protocol::SessionStopPayload>(&message.body)) {
    LUMORA_INFO(kEsSessionTarget, "приёмник остановил сессию es-stream",
                {"reason", stop->reason.value_or("remote")});
  } else if (auto* control = std::get_if<protocol::ControlPayload>(&message.body)) {
    if (!es_) return;
    // Commands other than `idr` are still acknowledged, with this status.
    auto answer = protocol::ControlStatus::unsupported;
    if (control->cmd == protocol::ControlCmd::idr) {
      // A key frame asked for within the interval is already on its way: it answers this one too.
      if (take_idr(std::chrono::steady_clock::now())) es_->sender->request_keyframe();
      answer = protocol::ControlStatus::ok;
    }
    auto ack = protocol::Message::create(
        protocol::ControlAckPayload{.request_id = control->request_id, .status = answer});
    std::string text = ack.to_json();
    es_->transport.send(media::OutgoingFrame{
        .track = media::esstream::Track::Control,
        .flags = 0,
        .seq = es_->sender->next_control_seq(),
        .pts = 0,
        .payload = std::vector<std::uint8_t>(text.begin(), text.end()),
    });
  } else {
    LUMORA_DEBUG(kEsSessionTarget, "es-stream control: игнорируется", {"type", message.message_type()});
  }
}

boost::asio::awaitable<void> Runtime::stop_es_stream(std::string reason) {
  // Emptied before the first suspension: a second stop returns at once, and handlers running
  // during the wait find no stream.
  auto running = std::exchange(es_, std::nullopt);
  if (!running) co_return;
  running->events.reset();
  running->transport_events.reset();
  // The source of frames stops before the transport that carries them.
  running->sender->stop();
  running->sender.reset();
  co_await EsTransport::shutdown(std::move(running->transport));
  // Releases the portal capture last, once the pipeline that used it is gone.
  running.reset();
  stream_state(protocol::Transport::es_stream, std::nullopt);
  // Reached only if a stream was running, so a first start reports no stop.
  emit(event::StreamStopped{std::move(reason)});
}

}  // namespace lumora::session
