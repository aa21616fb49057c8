#include "lumora/core/runtime.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <thread>

namespace lumora::runtime {

boost::asio::thread_pool& pool() {
  // OpenSSL frees a thread's state (error queue, random generators) when the thread ends, but only
  // until its own exit handler has run. Initialising it before the pool orders that handler after
  // the pool's destructor, which joins the worker threads.
  static const bool openssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
  (void)openssl_ready;
  static boost::asio::thread_pool p(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  return p;
}

}  // namespace lumora::runtime
