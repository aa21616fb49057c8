// One signaling connection: a reader that handles the peer's messages strictly in order and a
// writer fed by the connection's outbound queue. Other members of the room reach this peer only by
// putting texts on that queue.

#include "lumora/signaling/ws.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "connection.hpp"
#include "lumora/core/log.hpp"
#include "lumora/signaling/server.hpp"

namespace lumora::signaling {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kWsTarget = "lumora_signaling::ws";

// Either way out of the loop, a false `take` or a failed write, ends in `ws->close()`.
asio::awaitable<void> write_loop(std::shared_ptr<WsConnection> ws, std::shared_ptr<Outbox> outbox) {
  std::vector<Text> texts;
  while (co_await outbox->take(texts, kWriteBatch)) {
    if (!co_await ws->write_texts(texts)) {
      // Once the peer cannot be written to, a closed queue keeps other members' relayed texts from
      // piling up for it.
      outbox->close();
      break;
    }
    // The vector is reused between batches; without this, texts already written could go out again
    // with the next ones.
    texts.clear();
  }
  co_await ws->close();
}

// `connection` is a reference into the frame of `handle_socket`, which awaits this loop and so
// outlives it.
asio::awaitable<void> read_loop(std::shared_ptr<WsConnection> ws, Connection& connection,
                                std::string conn_id) {
  while (true) {
    auto frame = co_await ws->read();
    if (!frame) {
      LUMORA_DEBUG(kWsTarget, "socket error", {"conn_id", conn_id}, {"error", frame.error().to_string()});
      break;
    }
    if (frame->kind == WsFrame::Kind::closed) break;
    if (frame->kind == WsFrame::Kind::binary) {
      connection.on_binary();
      continue;
    }
    bool close = connection.on_text(std::move(frame->data));
    // No further frame is read while a message is held back, which keeps the peer's messages in
    // order. `resume` may leave it held again, hence a loop.
    while (!close && connection.held()) {
      if (!co_await ws->pause(*connection.held())) {
        LUMORA_DEBUG(kWsTarget, "gone while held back", {"conn_id", conn_id});
        co_return;
      }
      close = connection.resume();
    }
    if (close) break;
  }
}

}  // namespace

asio::awaitable<void> handle_socket(std::unique_ptr<WsConnection> socket, std::shared_ptr<Shared> shared,
                                    Uuid conn_id) {
  std::shared_ptr<WsConnection> ws = std::move(socket);
  std::string id = conn_id.to_string();
  auto executor = ws->executor();
  // The callback holds the socket weakly, so the queue does not keep it alive, and posts the abort
  // so that it never runs inside the call that overflowed the queue.
  auto outbox = std::make_shared<Outbox>(executor, [executor, weak = std::weak_ptr<WsConnection>(ws), id] {
    LUMORA_WARN(kWsTarget, "outbound queue overflow: closing", {"conn_id", id});
    asio::post(executor, [weak] {
      if (auto ws = weak.lock()) ws->abort();
    });
  });
  Connection connection(std::move(shared), outbox, conn_id, ws->remote().address());
  // The lambda captures by reference and must outlive its coroutine, so it is a named local.
  // Cleanup sits here, after `read_loop`, to cover each of its normal exits.
  auto reader = [&]() -> asio::awaitable<void> {
    co_await read_loop(ws, connection, id);
    connection.on_disconnect();
    outbox->finish();
  };
  co_await (reader() && write_loop(ws, outbox));
}

}  // namespace lumora::signaling
