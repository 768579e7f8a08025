// The failed sign-in limiter: counts failures per key (the client address)
// and locks a key out once too many fall within a window. Memory only.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>

namespace netroster::auth {

class LoginLimiter {
 public:
  using Clock = std::chrono::system_clock;
  using Duration = std::chrono::nanoseconds;
  using NowFn = std::function<Clock::time_point()>;

  LoginLimiter(int maxFails, Duration window, Duration lockout, NowFn now = Clock::now);

  // Whether the key may try now; when not, the time left of its lockout.
  std::pair<bool, Duration> Allow(const std::string& key);
  // Records one failed attempt.
  void Fail(const std::string& key);
  // Forgets the key's failures.
  void Success(const std::string& key);
  // Removes stale records once per period until `stop` fires.
  void PurgeLoop(std::stop_token stop, std::chrono::milliseconds period);
  // One purge pass at time `t`.
  void purge(Clock::time_point t);

  std::size_t size();

 private:
  struct loginRecord {
    int count = 0;                  // failures in the current window
    Clock::time_point firstAt;      // first failure of the window
    Clock::time_point lockedUntil;  // zero when never locked
  };
  // Constant after construction.
  int maxFails_;
  Duration window_;
  Duration lockout_;
  NowFn now_;
  // Guards attempts_; held only for map work.
  std::mutex mu_;
  std::unordered_map<std::string, loginRecord> attempts_;
};

}  // namespace netroster::auth
