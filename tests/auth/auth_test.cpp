/*
 * Exercises the auth layer against a temporary database and an injected clock. SessionStore
 * creates, looks up, deletes and purges session tokens; LoginLimiter counts failures per key and
 * locks the key for a window; the password functions are checked at their 72-byte edge. Each test
 * moves time through a captured `now` that the clock lambda reads, so expiry and lockout are
 * stepped second by second without sleeping.
 */
#include <gtest/gtest.h>

#include "auth/limiter.h"
#include "auth/password.h"
#include "auth/sessions.h"
#include "core/random.h"
#include "support/temp_dir.h"

using namespace netroster;
using namespace std::chrono;
using testutil::TempDir;

TEST(Sessions, LifecycleAndBoundary) {
  TempDir dir;
  // Sessions reference users, so two users are inserted first; in a fresh file they get ids 1 and
  // 2, which Create uses below.
  auto d = *db::Database::Open(dir.file("s.db"));
  ASSERT_TRUE(
      d->exec("INSERT INTO users (username, password_hash, created_at) VALUES ('a', 'x', 0)"));
  ASSERT_TRUE(
      d->exec("INSERT INTO users (username, password_hash, created_at) VALUES ('b', 'x', 0)"));
  auto now = system_clock::time_point(seconds(1'000'000));
  // The clock lambda captures `now` by reference, so every later `now +=` also moves the store's
  // time.
  auth::SessionStore store(d, [&] { return now; });
  auto s1 = store.Create(1);
  auto s2 = store.Create(1);
  auto s3 = store.Create(2);
  ASSERT_TRUE(s1 && s2 && s3);
  // Tokens are 64 characters, and a new session expires 720 hours (30 days) after creation.
  EXPECT_EQ(s1->Token.size(), 64u);
  EXPECT_NE(s1->Token, s2->Token);
  EXPECT_EQ(s1->ExpiresAt, now + hours(720));
  // The table holds digests, never the token.
  EXPECT_EQ(**d->queryInt("SELECT COUNT(*) FROM sessions WHERE token = ?", s1->Token), 0);
  EXPECT_EQ(
      **d->queryInt("SELECT COUNT(*) FROM sessions WHERE token = ?", core::sha256Hex(s1->Token)),
      1);
  // Empty, short and non-hex tokens each give a successful lookup that finds nothing, not an
  // error.
  for (const char* bad : {"", "abc", "ZZZ"}) {
    auto g = store.Get(bad);
    ASSERT_TRUE(g);
    EXPECT_FALSE(*g);
  }
  // Only user 1's other sessions go; user 2's session is untouched.
  ASSERT_TRUE(store.DeleteOthers(1, s2->Token));
  EXPECT_FALSE(*store.Get(s1->Token));
  EXPECT_TRUE(*store.Get(s2->Token));
  EXPECT_TRUE(*store.Get(s3->Token));
  ASSERT_TRUE(store.DeleteOthers(2, s3->Token));
  // At the expiry second the session lives; one second later it is gone.
  now += hours(720);
  // At exactly ExpiresAt the session is still valid and purgeOnce keeps both rows (s2 and s3), so
  // a session expires only once the time is past ExpiresAt.
  EXPECT_TRUE(*store.Get(s2->Token));
  store.purgeOnce();
  EXPECT_EQ(**d->queryInt("SELECT COUNT(*) FROM sessions"), 2);
  now += seconds(1);
  // An expired lookup also deletes its row: the count falls from 2 to 1 without a purge, and a
  // second lookup still finds nothing.
  EXPECT_FALSE(*store.Get(s2->Token));
  EXPECT_FALSE(*store.Get(s2->Token));
  EXPECT_EQ(**d->queryInt("SELECT COUNT(*) FROM sessions"), 1);
  store.purgeOnce();
  EXPECT_EQ(**d->queryInt("SELECT COUNT(*) FROM sessions"), 0);
  // Deleting an unknown token succeeds.
  ASSERT_TRUE(store.Delete("not-there"));
}

TEST(Limiter, CountsLocksAndForgets) {
  auto now = system_clock::time_point(hours(1000));
  // With a limit of 10, nine failures leave the key allowed; the tenth, ten seconds later, locks
  // it for 15 minutes counted from that failure.
  auth::LoginLimiter l(10, minutes(15), minutes(15), [&] { return now; });
  for (int i = 0; i < 9; ++i) l.Fail("a");
  EXPECT_TRUE(l.Allow("a").first);
  now += seconds(10);
  l.Fail("a");
  auto [ok, left] = l.Allow("a");
  EXPECT_FALSE(ok);
  EXPECT_EQ(left, minutes(15));
  EXPECT_TRUE(l.Allow("b").first);
  // Allow reports the lock time left; when the lock ends the key is allowed again and its record
  // is dropped.
  now += minutes(15) - seconds(1);
  EXPECT_EQ(l.Allow("a").second, seconds(1));
  now += seconds(1);
  EXPECT_TRUE(l.Allow("a").first);
  EXPECT_EQ(l.size(), 0u);  // removed once its window is over

  // A failure after the window restarts the count; Success clears.
  auth::LoginLimiter m(10, minutes(15), minutes(15), [&] { return now; });
  for (int i = 0; i < 8; ++i) m.Fail("k");
  m.Success("k");
  for (int i = 0; i < 9; ++i) m.Fail("k");
  EXPECT_TRUE(m.Allow("k").first);
  // The tenth failure comes 16 minutes after the other nine, outside the window, so the count
  // restarts at 1 and the key stays allowed.
  now += minutes(16);
  m.Fail("k");
  EXPECT_TRUE(m.Allow("k").first);

  // Purge keeps records within their window or still locked.
  auth::LoginLimiter p(2, minutes(15), minutes(15), [&] { return now; });
  p.Fail("old");
  now += minutes(16);
  p.Fail("fresh");
  p.Fail("locked");
  p.Fail("locked");
  p.purge(now);
  EXPECT_EQ(p.size(), 2u);
}

TEST(Password, HashAndCheck) {
  // 72 bytes is the longest password accepted and 73 is refused; a trailing NUL byte makes a
  // different password.
  auto h = auth::HashPassword(std::string(72, 'p'));
  ASSERT_TRUE(h) << h.error().msg;
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(h->starts_with("$2a$10$"));
  EXPECT_TRUE(auth::CheckPassword(*h, std::string(72, 'p')));
  EXPECT_FALSE(auth::CheckPassword(*h, std::string(71, 'p')));
  EXPECT_FALSE(auth::HashPassword(std::string(73, 'p')));
  // Empty, truncated or malformed hashes make the check fail.
  EXPECT_FALSE(auth::CheckPassword("", "x"));
  EXPECT_FALSE(auth::CheckPassword(h->substr(0, 59), std::string(72, 'p')));
  EXPECT_FALSE(auth::CheckPassword("$2a$10$" + std::string(53, '!'), "x"));
  EXPECT_FALSE(auth::CheckPassword(*h, std::string(72, 'p') + std::string(1, '\0')));
  ASSERT_TRUE(auth::InitDummyHash());
  EXPECT_EQ(auth::DummyHash().size(), 60u);
}
