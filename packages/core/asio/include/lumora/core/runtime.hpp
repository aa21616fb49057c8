#pragma once
// The process's one async runtime: a pool of worker threads serving every task, timer and socket
// (signaling server, session, TV control). Created on first use, sized to the machine.

#include <boost/asio/thread_pool.hpp>

namespace lumora::runtime {

boost::asio::thread_pool& pool();
inline auto executor() { return pool().get_executor(); }

}  // namespace lumora::runtime
