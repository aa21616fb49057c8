#include "lumora/core/runtime.hpp"

#include <algorithm>
#include <thread>

namespace lumora::runtime {

boost::asio::thread_pool& pool() {
  static boost::asio::thread_pool p(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  return p;
}

}  // namespace lumora::runtime
