#include "lumora/signaling/ws.hpp"

#include "lumora/signaling/server.hpp"

namespace lumora::signaling {

// Until the signaling protocol is served, a connection is held open and its frames are dropped.
boost::asio::awaitable<void> handle_socket(std::unique_ptr<WsConnection> ws, std::shared_ptr<Shared>, Uuid) {
  while (true) {
    auto frame = co_await ws->read();
    if (!frame || frame->kind == WsFrame::Kind::closed) break;
  }
  co_await ws->close();
}

}  // namespace lumora::signaling
