// Login limiter.
#include "auth/limiter.h"

#include "core/stop.h"

namespace netroster::auth {

LoginLimiter::LoginLimiter(int maxFails, Duration window, Duration lockout, NowFn now)
    : maxFails_(maxFails), window_(window), lockout_(lockout), now_(std::move(now)) {}

// Allow only reads and prunes: a locked key gets back the lockout time left, and a record whose
// window has passed is dropped so the next Fail starts a new count; checking the lock first keeps
// a lockout that outlasts the window in force.
std::pair<bool, LoginLimiter::Duration> LoginLimiter::Allow(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  auto it = attempts_.find(key);
  if (it != attempts_.end()) {
    if (now < it->second.lockedUntil) return {false, it->second.lockedUntil - now};
    if (now - it->second.firstAt > window_) attempts_.erase(it);
  }
  return {true, Duration::zero()};
}

void LoginLimiter::Fail(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  auto it = attempts_.find(key);
  // A missing key or an expired window restarts the count at one with no lock.
  if (it == attempts_.end() || now - it->second.firstAt > window_) {
    attempts_[key] = loginRecord{1, now, Clock::time_point{}};
    return;
  }
  auto& r = it->second;
  ++r.count;
  // With maxFails 10, the tenth failure within the window sets the lock, and every later failure
  // moves lockedUntil forward again from now.
  if (r.count >= maxFails_) r.lockedUntil = now + lockout_;
}

void LoginLimiter::Success(const std::string& key) {
  std::lock_guard lock(mu_);
  attempts_.erase(key);
}

void LoginLimiter::purge(Clock::time_point t) {
  std::lock_guard lock(mu_);
  std::erase_if(attempts_, [&](const auto& kv) {
    // A record is removed only when its lock has ended and its window has also passed; a
    // never-locked record has lockedUntil at the epoch, so for it only the window matters.
    return t > kv.second.lockedUntil && t - kv.second.firstAt > window_;
  });
}

void LoginLimiter::PurgeLoop(std::stop_token stop, std::chrono::milliseconds period) {
  core::Ticker t(period);
  while (t.wait(stop)) purge(now_());
}

std::size_t LoginLimiter::size() {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

}  // namespace netroster::auth
