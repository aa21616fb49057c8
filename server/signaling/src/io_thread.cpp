#include "io_thread.hpp"

#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>

#include <thread>

namespace lumora::signaling::detail {
namespace asio = boost::asio;

namespace {

class IoThread {
 public:
  IoThread() : thread_([this] { io_.run(); }) {}
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  asio::io_context::executor_type executor() { return io_.get_executor(); }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
};

}  // namespace

asio::io_context::executor_type io_executor() {
  // As for the shared pool: OpenSSL's exit handler must run after this thread has been joined, so
  // it is initialised first (TLS connections run here).
  static const bool openssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
  (void)openssl_ready;
  static IoThread thread;
  return thread.executor();
}

}  // namespace lumora::signaling::detail
