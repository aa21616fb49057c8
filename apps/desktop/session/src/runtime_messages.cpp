#include "lumora/core/log.hpp"
#include "lumora/session/runtime.hpp"

namespace lumora::session {

boost::asio::awaitable<void> Runtime::on_message(protocol::Message message) {
  LUMORA_DEBUG("lumora_session", "recv", {"type", message.message_type()});
  co_return;
}

void Runtime::reject_receiver(const protocol::HelloPayload&, const Uuid&, std::string_view) {}

}  // namespace lumora::session
