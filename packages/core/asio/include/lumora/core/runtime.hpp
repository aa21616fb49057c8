#pragma once
// The process's one async runtime: a pool of worker threads serving the tasks, timers and sockets of
// the session, the interface commands, TV control and the signaling server's es-stream relay. The
// signaling server's own listeners and connections run on its I/O thread instead. Created on first
// use, sized to the machine.

#include <boost/asio/thread_pool.hpp>

namespace lumora::runtime {

boost::asio::thread_pool& pool();
inline auto executor() { return pool().get_executor(); }

}  // namespace lumora::runtime
