// Fuzzes the request glue: form and query decoding, cookies, path cleaning,
// routing and the wrappers, over the real application on a scratch database.
// Input lines: method, target, then "Name: value" headers, a blank line, and
// the body.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "auth/password.h"
#include "web/app.h"

using namespace netroster;

namespace {

// The static initializer runs once, so the scratch database, its seeded rows and the handler are
// built on the first input and reused for every later one for the whole process.
web::Handler* app() {
  static web::Handler* h = [] {
    (void)auth::InitDummyHash();
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is
    // passed to it.
    std::string dir = (std::filesystem::temp_directory_path() / "netroster-fuzz-XXXXXX").string();
    mkdtemp(dir.data());
    // The seed is one user 'u', one /30 subnet holding one host, and a session stored under the
    // digest of "tok", so an input presenting that token can reach signed-in routes.
    auto db = *db::Database::Open(dir + "/f.db");
    (void)db->exec("INSERT INTO users (username, password_hash, created_at) VALUES ('u', 'x', 0)");
    (void)db->exec("INSERT INTO subnets (cidr, created_at) VALUES ('10.0.0.0/30', 0)");
    (void)db->exec("INSERT INTO hosts (subnet_id, ip) VALUES (1, '10.0.0.1')");
    (void)db->exec("INSERT INTO sessions (token, user_id, expires_at) VALUES (?, 1, 4102444800)",
                   auth::SessionStore::digest("tok"));
    auto logger = std::make_shared<core::Logger>([](std::string_view) {});
    auto scanner = std::make_shared<scan::Scanner>();
    web::RouterConfig rc{logger,
                         db,
                         std::make_shared<auth::SessionStore>(db),
                         std::make_shared<auth::LoginLimiter>(10, std::chrono::minutes(15),
                                                              std::chrono::minutes(15)),
                         scanner,
                         std::make_shared<scan::Scheduler>(db, scanner, logger),
                         "",
                         false};
    return new web::Handler(*web::NewRouter(rc));
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  web::Request r;
  // line() returns the text up to the next newline and moves `in` past it; with no newline left it
  // returns the rest and empties `in`, so every later call returns an empty string.
  auto line = [&]() {
    auto nl = in.find('\n');
    std::string_view l = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    return std::string(l);
  };
  r.method = line();
  r.target = line();
  // Headers end at the first empty line or at the end of input; a line with no colon is skipped,
  // and the value keeps everything after the colon, including a leading space.
  for (std::string h = line(); !h.empty(); h = line()) {
    auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    r.headers.push_back({h.substr(0, colon), h.substr(colon + 1)});
  }
  r.body = std::string(in);
  r.remoteAddr = "127.0.0.1:1";
  // The target is split at the first '?', so "/a?b=1" gives rawPath "/a" and rawQuery "b=1"; with
  // no '?', substr(0, npos) keeps the whole target as the path.
  auto q = r.target.find('?');
  r.rawPath = r.target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : r.target.substr(q + 1);
  r.path = r.rawPath;
  // Exercise the helpers directly as well.
  (void)web::cleanPath(r.path);
  (void)r.cookie("csrf");
  (void)web::parseQuery(r.rawQuery);
  web::RecordedResponse w;
  (*app())(r, w);
  w.finish();
  // Any finished status outside 200–599 aborts, which the fuzzer records as a crash.
  if (w.code < 200 || w.code > 599) std::abort();
  return 0;
}
