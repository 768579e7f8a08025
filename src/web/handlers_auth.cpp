// First-run setup, sign-in and sign-out.
#include <fmt/format.h>

#include <cmath>

#include "auth/password.h"
#include "core/clock.h"
#include "core/random.h"
#include "core/text.h"
#include "web/app.h"

namespace netroster::web {

namespace {

constexpr const char* kSessionCookie = "netroster_session";

// Only Title and Flash are set here; Data stays Nil because these pages pass no record of their
// own.
pageData page(std::string title, std::string flash = {}) {
  pageData d;
  d.Title = std::move(title);
  d.Flash = std::move(flash);
  return d;
}

}  // namespace

// Writes a span of time rounded to whole seconds: 15m0s, 14m5s, 42s, 1h0m0s, 0s.
std::string compactDuration(std::chrono::nanoseconds d) {
  // The span is rounded to the nearest second before it is split, so 899.6s becomes 900 and prints
  // as 15m0s, and 3600s prints as 1h0m0s. Negative spans and spans under half a second print as
  // 0s.
  const double secs = std::round(static_cast<double>(d.count()) / 1e9);
  auto s = static_cast<int64_t>(secs);
  if (s <= 0) return "0s";
  const int64_t h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

void Server::getSetup(Request& r, ResponseWriter& w) {
  // A failed count is taken as zero users, so the form is still shown; postSetup checks the count
  // again under the lock.
  if (userCount().value_or(0) > 0) {
    redirect(w, r, "/login", 303);
    return;
  }
  render(w, r, "setup", page("Set up admin"));
}

void Server::postSetup(Request& r, ResponseWriter& w) {
  // The lock is held for the whole request, so two setups at once cannot both see zero users and
  // both insert. It also guards setupToken.
  std::lock_guard lock(setupMu);
  if (userCount().value_or(0) > 0) {
    redirect(w, r, "/login", 303);
    return;
  }
  const std::string given = r.formValue("setup_token");
  // An empty token means setup is closed, so every attempt is rejected. Otherwise the given value
  // must equal the token under a constant-time comparison.
  if (setupToken.empty() || !core::constantTimeEqual(given, setupToken)) {
    render(w, r, "setup",
           page("Set up admin",
                "invalid setup token — check the server logs or restart with -setup-token"));
    return;
  }
  const std::string username = core::truncate(r.formValue("username"), 64);
  const std::string password = r.formValue("password");
  if (username.empty() || password.size() < 8) {
    render(w, r, "setup", page("Set up admin", "username required and password must be 8+ chars"));
    return;
  }
  auto hash = auth::HashPassword(password);
  if (!hash) {
    httpError(w, "hash error", 500);
    return;
  }
  auto ins = db->exec("INSERT INTO users (username, password_hash, created_at) VALUES (?, ?, ?)",
                      username, *hash, unixNow());
  if (!ins) {
    render(w, r, "setup", page("Set up admin", "failed to create user"));
    return;
  }
  // The token is cleared only after the insert succeeds, so a failed insert leaves setup open for
  // another try.
  setupToken.clear();
  logger->info("first-run setup completed; setup token consumed");
  redirect(w, r, "/login", 303);
}

void Server::getLogin(Request& r, ResponseWriter& w) {
  render(w, r, "login", page("Sign in"));
}

void Server::postLogin(Request& r, ResponseWriter& w) {
  const std::string key = clientIP(r, trustProxy);
  auto [allowed, left] = loginLimiter->Allow(key);
  if (!allowed) {
    // The cast truncates, so one second is added for Retry-After: 4.7s left becomes 4 and is sent
    // as 5.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    w.setHeader("Retry-After", std::to_string(secs + 1));
    render(w, r, "login",
           page("Sign in", "too many failed attempts — try again in " + compactDuration(left)));
    return;
  }
  const std::string username = r.formValue("username");
  const std::string password = r.formValue("password");
  int64_t userID = 0;
  std::string hash;
  bool found = false;
  {
    auto l = db->acquire();
    if (!l) {
      httpError(w, "db error", 500);
      return;
    }
    auto st = (*l)->prepare("SELECT id, password_hash FROM users WHERE username = ?");
    if (!st) {
      httpError(w, "db error", 500);
      return;
    }
    st->bind(1, username);
    auto row = st->step();
    if (!row) {
      httpError(w, "db error", 500);
      return;
    }
    if (*row) {
      found = true;
      userID = st->getInt(0);
      hash = st->getText(1);
    }
  }
  // An unknown user is still checked against a dummy hash, so both paths do the same password
  // work.
  const bool ok = auth::CheckPassword(found ? hash : auth::DummyHash(), password);
  // An unknown user and a wrong password are both reported to the limiter, and both get the same
  // message.
  if (!(found && ok)) {
    loginLimiter->Fail(key);
    render(w, r, "login", page("Sign in", "invalid credentials"));
    return;
  }
  loginLimiter->Success(key);
  auto sess = sessions->Create(userID);
  if (!sess) {
    httpError(w, "session error", 500);
    return;
  }
  // The user's other sessions are deleted only after the new one exists. A failure here is only
  // logged, and the sign-in goes on.
  if (auto d = sessions->DeleteOthers(userID, sess->Token); !d) {
    logger->warn("session rotation", {{"user_id", userID}, {"err", d.error()}});
  }
  const int64_t exp = core::unixSeconds(sess->ExpiresAt);
  // The cookie expires with the session, and its secure flag follows isHTTPS under the same proxy
  // setting.
  w.addHeader("Set-Cookie", cookieText(kSessionCookie, sess->Token, isHTTPS(r, trustProxy),
                                       "Expires=" + httpDate(exp)));
  redirect(w, r, "/", 303);
}

void Server::postLogout(Request& r, ResponseWriter& w) {
  // Any error from deleting the server-side session is ignored. The cookie is cleared with
  // Max-Age=0 whether or not one was sent.
  if (auto c = r.cookie(kSessionCookie)) (void)sessions->Delete(*c);
  w.addHeader("Set-Cookie", cookieText(kSessionCookie, "", isHTTPS(r, trustProxy), "Max-Age=0"));
  redirect(w, r, "/login", 303);
}

}  // namespace netroster::web
