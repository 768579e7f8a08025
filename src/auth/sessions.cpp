// Session store over the sessions table.
#include "auth/sessions.h"

#include "core/clock.h"
#include "core/random.h"
#include "core/stop.h"
#include "core/text.h"

namespace netroster::auth {

SessionStore::SessionStore(std::shared_ptr<db::Database> db, NowFn now)
    : db_(std::move(db)), now_(std::move(now)) {}

int64_t SessionStore::nowUnix() const {
  return core::unixSeconds(now_());
}

std::string SessionStore::digest(const std::string& token) {
  return core::sha256Hex(token);
}

// 32 random bytes hex-encode to the 64-character token; only its digest is written to the table,
// so the plain token exists only in the returned Session.
Result<Session> SessionStore::Create(int64_t userID) {
  auto bytes = core::randomBytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  Session s;
  s.Token = core::hexEncode(*bytes);
  s.UserID = userID;
  // Expiry is now plus 720 hours (30 days); it is stored as whole seconds, so any fraction is
  // dropped.
  s.ExpiresAt = now_() + kSessionLifetime;
  const int64_t exp = core::unixSeconds(s.ExpiresAt);
  auto r = db_->exec("INSERT INTO sessions (token, user_id, expires_at) VALUES (?, ?, ?)",
                     digest(s.Token), userID, exp);
  if (!r) return std::unexpected(r.error());
  return s;
}

Result<std::optional<Session>> SessionStore::Get(const std::string& token) {
  const std::string key = digest(token);
  int64_t userID = 0, exp = 0;
  {
    auto l = db_->acquire();
    if (!l) return std::unexpected(l.error());
    auto st = (*l)->prepare("SELECT user_id, expires_at FROM sessions WHERE token = ?");
    if (!st) return std::unexpected(st.error());
    st->bind(1, key);
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    // Having no row is not an error: the result is an empty optional.
    if (!*r) return std::optional<Session>{};
    userID = st->getInt(0);
    exp = st->getInt(1);
  }
  // The comparison uses >=, so a row that expires in the current second still counts as live.
  if (exp >= nowUnix()) {
    // A stored time beyond what the clock can hold is read as its last moment.
    constexpr int64_t kMax =
        std::chrono::duration_cast<std::chrono::seconds>(SysClock::duration::max()).count();
    const auto at = SysClock::time_point(std::chrono::seconds(std::min(exp, kMax)));
    return std::optional<Session>{Session{token, userID, at}};
  }
  (void)db_->exec("DELETE FROM sessions WHERE token = ?", key);
  return std::optional<Session>{};
}

Result<void> SessionStore::Delete(const std::string& token) {
  auto r = db_->exec("DELETE FROM sessions WHERE token = ?", digest(token));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> SessionStore::DeleteOthers(int64_t userID, const std::string& keep) {
  // Only the session whose token digest matches keep survives; if keep is not a stored token,
  // every session of the user is deleted.
  auto r = db_->exec("DELETE FROM sessions WHERE user_id = ? AND token != ?", userID, digest(keep));
  if (!r) return std::unexpected(r.error());
  return {};
}

void SessionStore::purgeOnce() {
  (void)db_->exec("DELETE FROM sessions WHERE expires_at < ?", nowUnix());
}

void SessionStore::PurgeLoop(std::stop_token stop, std::chrono::milliseconds period) {
  core::Ticker t(period);
  while (t.wait(stop)) purgeOnce();
}

}  // namespace netroster::auth
