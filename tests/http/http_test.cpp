// The router, the wrappers, setup, sign-in and sign-out over real HTTP.
#include <gtest/gtest.h>

#include <thread>

#include "core/random.h"
#include "support/app_fixture.h"

using namespace testutil;
using namespace std::chrono_literals;

class Frame : public AppFixture {};

// With no user in the database, pages outside /static/ answer 303 to /setup, /login included,
// while static files are already served. The CSS response is checked for its content type, for
// having no Last-Modified header, for a Content-Security-Policy starting with default-src 'self',
// and for X-Frame-Options DENY.
TEST_F(Frame, FirstRunRedirectAndStaticFiles) {
  Client c(port);
  auto r = c.get("/");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/setup");
  EXPECT_EQ(c.get("/login").header("Location"), "/setup");
  r = c.get("/static/style.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(r.header("Last-Modified"), "");
  EXPECT_EQ(r.header("Content-Security-Policy").substr(0, 19), "default-src 'self';");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  // Range requests.
  c.extraHeaders = {{"Range", "bytes=0-9"}};
  // The closed range 0-9 covers ten bytes, so the 206 body is exactly 10 bytes and Content-Range
  // starts "bytes 0-9/", followed by the file's total size, which is not checked.
  r = c.get("/static/app.js");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), 10u);
  EXPECT_EQ(r.header("Content-Range").substr(0, 10), "bytes 0-9/");
  // A start offset far beyond the file's size cannot be satisfied, so the answer is 416 rather
  // than the whole file.
  c.extraHeaders = {{"Range", "bytes=999999-"}};
  EXPECT_EQ(c.get("/static/app.js").status, 416);
  // The Range header is dropped so the remaining requests are plain GETs.
  c.extraHeaders.clear();
  EXPECT_EQ(c.get("/static/nope.js").status, 404);
  // A request for the directory itself returns a listing that links each file by its name relative
  // to /static/.
  r = c.get("/static/");
  EXPECT_NE(r.body.find("<a href=\"app.js\">app.js</a>"), std::string::npos);
  // "/static" is not below /static/: with no users it goes to setup too.
  EXPECT_EQ(c.get("/static").header("Location"), "/setup");
  // Once a user exists the setup redirect stops, and the bare "/static" gets a 301 to the
  // slash-terminated directory path.
  addUser("admin", "password123");
  r = c.get("/static");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/static/");
}

// The anti-forgery check runs before routing: a POST with no csrf cookie is refused with 403 even
// on /nope, a path that has no route.
TEST_F(Frame, AntiForgeryAndRouting) {
  addUser("admin", "password123");
  Client c(port);
  // No cookie at all: refused before routing.
  auto r = c.request("POST", "/login", "username=a&password=b");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "CSRF cookie missing — reload the page and retry\n");
  EXPECT_EQ(c.request("POST", "/nope", "").status, 403);
  // From here the cookie holds 64 'a' characters, and a POST passes only when its csrf_token form
  // field equals that value.
  c.cookies["csrf"] = std::string(64, 'a');
  r = c.request("POST", "/login", "username=a");
  EXPECT_EQ(r.body, "CSRF token mismatch — reload the page and retry\n");
  // A token of the right length but a different value is refused just like a missing one.
  r = c.request("POST", "/login", "csrf_token=" + std::string(64, 'b'));
  EXPECT_EQ(r.status, 403);
  // A body over 1 MiB cannot be read as a form.
  r = c.request("POST", "/login",
                "csrf_token=" + std::string(64, 'a') + "&pad=" + std::string(1 << 20, 'x'));
  // The correct token sits at the very start of the body, yet the check still fails. The body is
  // 1,048,576 padding bytes plus the fields, more than 1 MiB, so it is not parsed as a form and
  // the token counts as absent.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "CSRF token mismatch — reload the page and retry\n");
  // POST to a static file: passes the check, 405 with Allow.
  r = c.request("POST", "/static/app.js", "");
  // The 405 comes from the route for static files, which accepts only GET and HEAD. That shows the
  // CSRF cookie and token were accepted.
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "GET, HEAD");
  // Doubled slash: 301 to the clean path with the query kept.
  r = c.get("//subnets?x=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/subnets?x=1");
  // HEAD reaches the gate like GET; unknown paths are 404.
  r = c.request("HEAD", "/subnets");
  // This client has no session, so the sign-in gate answers HEAD /subnets with a 303 to /login, as
  // it would for GET.
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/login");
}

// When signed in, a path with no route returns a plain-text 404. "/events/" with a trailing slash
// does not match the /events page that DashboardAndFeed uses.
TEST_F(Frame, UnknownPathIs404) {
  auto c = signedIn();
  auto r = c.get("/events/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(c.get("/anything-else").status, 404);
}

TEST_F(Frame, SetupFlow) {
  // The server is stopped and started again so it runs with the fixed setupToken set on the next
  // line.
  TearDown();
  setupToken = "0123456789abcdef0123456789abcdef";
  start();
  Client c(port);
  c.get("/setup");
  // A token with one extra character is rejected with a 200 page carrying the error text, not with
  // a redirect.
  auto r = c.post(
      "/setup", {{"setup_token", setupToken + "0"}, {"username", "a"}, {"password", "password1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("invalid setup token — check the server logs or restart with -setup-token"),
            std::string::npos);
  // Same length with only the last character changed from 'f' to '0': still rejected, so the whole
  // value is compared, not a prefix.
  std::string near = setupToken;
  near.back() = '0';
  EXPECT_NE(c.post("/setup", {{"setup_token", near}}).body.find("invalid setup token"),
            std::string::npos);
  // The token is right, but a 7-character password is under the 8-character minimum.
  r = c.post("/setup", {{"setup_token", setupToken}, {"username", "a"}, {"password", "1234567"}});
  EXPECT_NE(r.body.find("username required and password must be 8+ chars"), std::string::npos)
      << r.status << r.body;
  // A 73-byte password passes the length rule but fails when hashed, giving 500 "hash error"; no
  // user is created.
  r = c.post("/setup",
             {{"setup_token", setupToken}, {"username", "a"}, {"password", std::string(73, 'p')}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "hash error\n");
  // 65 bytes, the cut splitting a two-byte character: 63 bytes stored.
  const std::string name = std::string(63, 'u') + "é";
  r = c.post("/setup",
             {{"setup_token", setupToken}, {"username", name}, {"password", "password1"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/login");
  EXPECT_TRUE(log.contains("msg=\"first-run setup completed; setup token consumed\""));
  // Casting to BLOB makes LENGTH count bytes rather than characters, so 63 shows the byte cut
  // described above.
  EXPECT_EQ(**db->queryInt("SELECT LENGTH(CAST(username AS BLOB)) FROM users"), 63);
  // After setup both routes send to sign-in, the right token included.
  EXPECT_EQ(c.get("/setup").header("Location"), "/login");
  r = c.post("/setup", {{"setup_token", setupToken}, {"username", "b"}, {"password", "password1"}});
  EXPECT_EQ(r.header("Location"), "/login");
  // The second POST with the valid token only redirects; "b" is never created and one user
  // remains.
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(Frame, SignInLockoutAndRotation) {
  addUser("admin", "password123");
  Client a(port);
  auto r = a.get("/login");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  for (int i = 0; i < 10; ++i) {
    r = a.post("/login", {{"username", "admin"}, {"password", "wrong"}});
    EXPECT_NE(r.body.find("invalid credentials"), std::string::npos);
  }
  r = a.post("/login", {{"username", "admin"}, {"password", "password123"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("too many failed attempts — try again in 15m0s"), std::string::npos);
  // Retry-After should be 900 seconds (15m0s); the range of 899 to 901 allows a second of rounding
  // either way.
  const int retry = std::stoi(r.header("Retry-After"));
  EXPECT_GE(retry, 899);
  EXPECT_LE(retry, 901);
  // Clearing the limiter's record for the loopback address lets the sign-ins below go through.
  limiter->Success("127.0.0.1");

  // Sign-in sets the cookie; a second browser's sign-in ends the first.
  r = a.post("/login", {{"username", "admin"}, {"password", "password123"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/");
  const std::string sc = r.header("Set-Cookie");
  EXPECT_NE(sc.find("netroster_session="), std::string::npos);
  EXPECT_NE(sc.find("; Path=/; Expires="), std::string::npos);
  EXPECT_NE(sc.find("; HttpOnly; SameSite=Lax"), std::string::npos);
  // No Secure flag: the request came over plain HTTP without trusted proxy headers. TrustProxy
  // shows the flag appearing under https.
  EXPECT_EQ(sc.find("Secure"), std::string::npos);
  EXPECT_EQ(a.get("/").status, 200);
  // The stored row holds the digest of the cookie value.
  const std::string token = a.cookies["netroster_session"];
  // The sessions table holds the SHA-256 hex of the cookie value. Searching for the raw token
  // finds nothing; searching for its digest finds one row.
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM sessions WHERE token = ?", token), 0);
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM sessions WHERE token = ?",
                           netroster::core::sha256Hex(token)),
            1);

  Client b(port);
  EXPECT_EQ(b.post("/login", {{"username", "admin"}, {"password", "password123"}}).status, 303);
  // After client b signs in as the same user, a's old session cookie no longer passes the gate.
  EXPECT_EQ(a.get("/").header("Location"), "/login");
  EXPECT_EQ(b.get("/").status, 200);

  // Sign-out clears the cookie, also without one.
  r = b.post("/logout", {});
  EXPECT_EQ(r.header("Location"), "/login");
  EXPECT_NE(
      r.header("Set-Cookie").find("netroster_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"),
      std::string::npos);
  Client none(port);
  // Sign-out also answers 303 for a client that never had a session cookie.
  EXPECT_EQ(none.post("/logout", {}).status, 303);
}

TEST_F(Frame, TrustProxy) {
  TearDown();
  trustProxy = true;
  start();
  addUser("admin", "password123");
  Client c(port);
  c.extraHeaders = {{"X-Forwarded-For", "10.9.9.9"}, {"X-Forwarded-Proto", "https"}};
  for (int i = 0; i < 10; ++i) c.post("/login", {{"username", "admin"}, {"password", "x"}});
  auto [allowed, left] = limiter->Allow("10.9.9.9");
  EXPECT_FALSE(allowed);
  EXPECT_TRUE(limiter->Allow("127.0.0.1").first);
  limiter->Success("10.9.9.9");
  auto r = c.post("/login", {{"username", "admin"}, {"password", "password123"}});
  EXPECT_NE(r.header("Set-Cookie").find("; Secure"), std::string::npos);
}

TEST_F(Frame, HeaderLimitsAndTimeouts) {
  // A header over 1 MiB is answered 431.
  int fd = dial(port);
  // The header line alone carries (1 << 20) + 10 bytes, just over 1 MiB, which draws a 431 before
  // any routing.
  sendAll(fd,
          "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 10, 'a') + "\r\n\r\n");
  auto r = readResponse(fd);
  EXPECT_EQ(r.status, 431);
  close(fd);

  // A client that sends half a header is cut off at the header deadline.
  netroster::web::HttpServer quick(
      {"127.0.0.1:0", [](auto&, auto& w) { w.write("ok"); }, std::chrono::milliseconds(300)});
  std::thread t([&] { quick.listenAndServe(); });
  while (quick.port() == 0) std::this_thread::sleep_for(1ms);
  fd = dial(quick.port());
  sendAll(fd, "GET / HTTP/1.1\r\nHost:");
  const auto start = std::chrono::steady_clock::now();
  char buf[16];
  // recv returns 0 or -1 once the server drops the connection. The 5 s bound is loose next to the
  // 300 ms deadline but still shows the connection did not stay open.
  EXPECT_LE(recv(fd, buf, sizeof buf, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  close(fd);
  // A keep-alive connection gets several answers.
  fd = dial(quick.port());
  for (int i = 0; i < 2; ++i) {
    sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readResponse(fd).body, "ok");
  }
  close(fd);
  // Shutdown with a 1 s grace period makes listenAndServe return, so the join finishes.
  quick.shutdown(1s);
  t.join();
}
