// Waiting on the stop signal: sleeps that end early when it fires, and a
// repeating ticker for the background loops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace netroster::core {

using Clock = std::chrono::steady_clock;

// Sleeps until `deadline` or until `stop` fires. Returns false when stopped.
inline bool sleepUntil(std::stop_token stop, Clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

inline bool sleepFor(std::stop_token stop, Clock::duration d) {
  return sleepUntil(std::move(stop), Clock::now() + d);
}

// A repeating timer: the first tick comes one period after construction.
// Ticks missed while the owner was busy are dropped, not queued.
class Ticker {
 public:
  explicit Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

  // Waits for the next tick. Returns false when `stop` fired first.
  bool wait(std::stop_token stop) {
    if (!sleepUntil(std::move(stop), next_)) return false;
    next_ += period_;
    const auto now = Clock::now();
    if (next_ <= now) next_ = now + period_;
    return true;
  }

 private:
  Clock::duration period_;  // time between ticks
  Clock::time_point next_;  // when the next tick is due
};

}  // namespace netroster::core
