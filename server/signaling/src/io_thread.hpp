#pragma once
// The signaling server's own event loop: one thread running one io_context, shared by every
// server in the process. Signaling texts are small and handled in microseconds, so a single
// thread serves them with no locking and no wake-ups between threads, which on a pool would cost
// more than the work itself. Everything that runs here is short and never blocks.

#include <boost/asio/io_context.hpp>

namespace lumora::signaling::detail {

// Every listener and connection task of the signaling server runs on this executor. With one
// thread behind it, handlers never run concurrently: it serves as the strand of every connection.
boost::asio::io_context::executor_type io_executor();

}  // namespace lumora::signaling::detail
