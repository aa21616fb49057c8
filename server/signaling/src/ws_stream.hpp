#pragma once
// The server's WebSocket stream over a plain or TLS socket, and the settings it runs with.

#include <boost/beast/websocket/stream.hpp>

#include <cstddef>

#include "batching_stream.hpp"

namespace lumora::signaling::detail {

template <class Stream>
using WsStream = boost::beast::websocket::stream<BatchingStream<Stream>>;

// The largest message a client may send; frames are held to `kMaxWsFrame`.
inline constexpr std::size_t kMaxWsMessage = std::size_t{64} << 20;

// Time limits only on the upgrade answer and on the closing handshake, each 5 s: no pings and no
// idle limit, so that a receiver whose app sleeps in the background keeps its place in the room.
// No per-message compression: the frames written by `BatchingStream` are never compressed.
template <class Stream>
void configure(WsStream<Stream>& ws) {
  namespace websocket = boost::beast::websocket;
  ws.set_option(websocket::stream_base::timeout{kWsCloseTimeout, websocket::stream_base::none(), false});
  ws.set_option(websocket::permessage_deflate{});
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(boost::beast::http::field::access_control_allow_origin, "*");
    response.set(boost::beast::http::field::access_control_expose_headers, "*");
  }));
  ws.read_message_max(kMaxWsMessage);
}

}  // namespace lumora::signaling::detail
