#pragma once
// The run loop's statistics timer: the first tick at once, then one period after each tick taken.
// A tick taken late moves the schedule (the next one comes a full period after it); missed ticks
// are never made up in a burst. A due tick wakes the loop's `Notify`; the loop takes it when its
// turn comes. Use it from one strand only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

#include "lumora/core/async_channel.hpp"

namespace lumora::session {

class Ticker {
 public:
  Ticker(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration period,
         std::shared_ptr<Notify> wake);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // True when a tick is due; it is then taken and the next one scheduled.
  bool take();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumora::session
