// Server-side sign-in sessions, one row of `sessions` each. The browser holds
// a random token; the table holds only its SHA-256 digest, so a copy of the
// database file carries no usable session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "db/db.h"

namespace netroster::auth {

using SysClock = std::chrono::system_clock;
using NowFn = std::function<SysClock::time_point()>;

struct Session {
  std::string Token;               // 64 lower-case hexadecimal characters
  int64_t UserID = 0;              // users.id of the signed-in user
  SysClock::time_point ExpiresAt;  // end of validity
};

inline constexpr std::chrono::hours kSessionLifetime{720};

class SessionStore {
 public:
  explicit SessionStore(std::shared_ptr<db::Database> db, NowFn now = SysClock::now);

  // Makes and stores a new session for the user.
  Result<Session> Create(int64_t userID);
  // The live session for `token`; nullopt when unknown or expired (an
  // expired row is deleted on the way).
  Result<std::optional<Session>> Get(const std::string& token);
  // Removes one session; an unknown token is not an error.
  Result<void> Delete(const std::string& token);
  // Removes every session of the user except `keep`.
  Result<void> DeleteOthers(int64_t userID, const std::string& keep);
  // Removes expired sessions once per period until `stop` fires.
  void PurgeLoop(std::stop_token stop, std::chrono::milliseconds period);
  // One purge pass (also used by tests).
  void purgeOnce();

  // The digest stored for a token.
  static std::string digest(const std::string& token);

 private:
  int64_t nowUnix() const;
  std::shared_ptr<db::Database> db_;  // constant after construction
  NowFn now_;
};

}  // namespace netroster::auth
