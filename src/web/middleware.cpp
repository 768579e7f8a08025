// Wrappers and request helpers.
#include "web/middleware.h"

#include "core/random.h"
#include "core/text.h"
#include "web/app.h"

namespace netroster::web {

// The headers are set before the inner handler runs, so a handler that calls setHeader with the
// same name replaces them, and every answer further in, error pages included, carries them.
Handler securityHeaders(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.setHeader("X-Frame-Options", "DENY");
    w.setHeader("Referrer-Policy", "same-origin");
    w.setHeader("Content-Security-Policy", kCSP);
    next(r, w);
  };
}

// A body over kMaxBody (1 << 20 = 1048576 bytes) is dropped rather than refused: inner handlers
// see an empty body with bodyTooLarge set and choose the answer themselves.
Handler bodyLimit(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    if (r.body.size() > kMaxBody) {
      r.bodyTooLarge = true;
      r.body.clear();
    }
    next(r, w);
  };
}

// Double-submit check: for any method but GET, HEAD and OPTIONS, the csrf cookie must be present
// and non-empty and equal the csrf_token form field (body field first, then query), compared in
// constant time; paths under /static/ pass unchecked.
Handler csrfCheck(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" ||
        r.path.starts_with("/static/")) {
      next(r, w);
      return;
    }
    auto cookie = r.cookie("csrf");
    if (!cookie || cookie->empty()) {
      httpError(w, kCSRFMissing, 403);
      return;
    }
    const std::string token = r.formValue("csrf_token");
    if (token.empty() || !core::constantTimeEqual(token, *cookie)) {
      httpError(w, kCSRFMismatch, 403);
      return;
    }
    next(r, w);
  };
}

// A user count runs on every request except /setup and static files; a failed query answers 500,
// and zero users sends every other path to /setup with 303 until the first account exists.
Handler firstRunRedirect(std::shared_ptr<Server> s, Handler next) {
  return [s, next = std::move(next)](Request& r, ResponseWriter& w) {
    if (r.path == "/setup" || r.path.starts_with("/static/")) {
      next(r, w);
      return;
    }
    auto n = s->userCount();
    if (!n) {
      httpError(w, "db error", 500);
      return;
    }
    if (*n == 0) {
      redirect(w, r, "/setup", 303);
      return;
    }
    next(r, w);
  };
}

// A missing cookie, a failed lookup and a lookup that finds no session all redirect to /login;
// only a found session sets userID for the inner handler.
Handler authGate(std::shared_ptr<auth::SessionStore> sessions, Handler next) {
  return [sessions, next = std::move(next)](Request& r, ResponseWriter& w) {
    auto c = r.cookie("netroster_session");
    if (!c) {
      redirect(w, r, "/login", 303);
      return;
    }
    auto sess = sessions->Get(*c);
    if (!sess || !*sess) {
      redirect(w, r, "/login", 303);
      return;
    }
    r.userID = (*sess)->UserID;
    next(r, w);
  };
}

std::string clientIP(const Request& r, bool trustProxy) {
  if (trustProxy && r.hasHeader("X-Forwarded-For")) {
    std::string_view v = r.header("X-Forwarded-For");
    if (auto comma = v.rfind(','); comma != std::string_view::npos) v = v.substr(comma + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return std::string(v);
  }
  const std::string& a = r.remoteAddr;
  if (!a.empty() && a[0] == '[') {
    auto close = a.find("]:");
    if (close != std::string::npos) return a.substr(1, close - 1);
    return a;
  }
  auto colon = a.rfind(':');
  if (colon == std::string::npos || a.find(':') != colon) return a;
  return a.substr(0, colon);
}

bool isHTTPS(const Request& r, bool trustProxy) {
  if (r.tls) return true;
  return trustProxy && r.header("X-Forwarded-Proto") == "https";
}

std::string safeRedirect(std::string_view target, std::string_view fallback) {
  if (target.empty() || target[0] != '/' || target.starts_with("//") || target.starts_with("/\\")) {
    return std::string(fallback);
  }
  return std::string(target);
}

// HttpOnly and SameSite=Lax are always added, Secure only when asked: cookieText("a", "b", false,
// "") gives "a=b; Path=/; HttpOnly; SameSite=Lax".
std::string cookieText(std::string_view name, std::string_view value, bool secure,
                       std::string_view extra) {
  std::string c = std::string(name) + "=" + std::string(value) + "; Path=/";
  if (!extra.empty()) c += "; " + std::string(extra);
  c += "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  return c;
}

// An existing csrf cookie of at least 32 characters is reused; otherwise a fresh random token is
// sent with Max-Age 31536000 s (one year). If randomness fails, no cookie is set and the empty
// text is returned.
std::string ensureCSRFCookie(ResponseWriter& w, const Request& r, bool trustProxy,
                             core::Logger* logger) {
  if (auto c = r.cookie("csrf"); c && c->size() >= 32) return *c;
  auto tok = core::randomHex(32);
  if (!tok) {
    if (logger) logger->error("csrf rand", {{"err", tok.error()}});
    return {};
  }
  w.addHeader("Set-Cookie", cookieText("csrf", *tok, isHTTPS(r, trustProxy), "Max-Age=31536000"));
  return *tok;
}

bool pathID(const Request& r, int64_t& id) {
  return core::parseInt64(r.pathValue("id"), id);
}

Result<int64_t> Server::userCount() {
  auto n = db->queryInt("SELECT COUNT(*) FROM users");
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

}  // namespace netroster::web
