#include "lumora/core/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "lumora/core/log.hpp"

namespace lumora {
namespace {

// The pool is made before the log's state, so its static destructor, which joins the workers,
// runs after the log's would: the task below logs while the process exits.
TEST(SharedPool, ATaskStillRunningAtExitLogs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto executor = runtime::executor();
        log::write(log::Level::info, "lumora_core_test", "before exit");
        static std::atomic<bool> leaving{false};
        boost::asio::post(executor, [] {
          while (!leaving) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          for (int i = 0; i < 10; ++i) {
            log::write(log::Level::info, "lumora_core_test", "while exiting", {{"i", i}});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        });
        leaving = true;
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumora
