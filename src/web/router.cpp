// Router, static files and the route table.
#include "web/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/text.h"
#include "web/app.h"
#include "web/embedded.h"
#include "web/middleware.h"

namespace netroster::web {

namespace {
// Splits after the first character, taken to be '/': "/a/b" gives ["a","b"], "/a/" gives ["a",""]
// and "/" gives [""], so a trailing slash shows as an empty last segment.
std::vector<std::string> splitSegs(std::string_view p) {
  std::vector<std::string> out;
  std::size_t i = 1;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}
}  // namespace

// Letters, digits and the listed characters are kept; any other byte becomes '%' and two uppercase
// hex digits, so a space becomes "%20" and each byte of a multibyte character is escaped
// separately.
std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    const bool ok =
        std::isalnum(c) != 0 ||
        std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (ok) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// "/{$}" matches only the root; a pattern longer than "/" ending in '/' matches by prefix, keeping
// its slash in pattern for that test; any other pattern is split into segments compared one by
// one.
void Router::handle(std::string method, std::string pattern, Handler h) {
  Route rt;
  rt.method = std::move(method);
  rt.pattern = pattern;
  rt.exactRoot = pattern == "/{$}";
  rt.prefix = !rt.exactRoot && pattern.size() > 1 && pattern.back() == '/';
  if (!rt.exactRoot) {
    std::string_view p = pattern;
    if (rt.prefix) p.remove_suffix(1);
    rt.segs = splitSegs(p);
  }
  rt.h = std::move(h);
  routes_.push_back(std::move(rt));
}

// A segment written as "{name}" with a non-empty name captures one path segment; "{}" is compared
// literally. values is replaced only on a full match, so a failed attempt leaves it untouched.
bool Router::match(const Route& rt, const std::string& path,
                   std::map<std::string, std::string>& values) {
  if (rt.exactRoot) return path == "/";
  if (rt.prefix) return path.starts_with(rt.pattern);
  auto segs = splitSegs(path);
  if (segs.size() != rt.segs.size()) return false;
  std::map<std::string, std::string> vals;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string& ps = rt.segs[i];
    if (ps.size() > 2 && ps.front() == '{' && ps.back() == '}') {
      // Keeps "/hosts/" from matching "/hosts/{id}" with an empty id.
      if (segs[i].empty()) return false;
      vals[ps.substr(1, ps.size() - 2)] = segs[i];
    } else if (ps != segs[i]) {
      return false;
    }
  }
  values = std::move(vals);
  return true;
}

void Router::serve(Request& r, ResponseWriter& w) const {
  // The query is carried over to both redirects below.
  const std::string q = r.rawQuery.empty() ? "" : "?" + r.rawQuery;
  // "/static" alone does not match the "/static/" prefix route, so it is sent on to the folder
  // listing.
  if (r.path == "/static") {
    redirect(w, r, "/static/" + q, 301);
    return;
  }
  // CONNECT targets are not paths and are left alone. Any path cleanPath changes, such as "/a//b"
  // or "/a/../b", gets 301 to its clean, re-escaped form before any route is tried.
  if (r.method != "CONNECT") {
    std::string clean = cleanPath(r.path);
    if (clean != r.path) {
      redirect(w, r, escapePath(clean) + q, 301);
      return;
    }
  }
  std::set<std::string> allowed;
  // Routes are tried in registration order and the first whose pattern and method fit runs;
  // pattern matches with another method are gathered for Allow, a GET route adding HEAD. For
  // /setup asked with PUT, Allow reads "GET, HEAD, POST", as the set is sorted.
  for (const auto& rt : routes_) {
    std::map<std::string, std::string> vals;
    if (!match(rt, r.path, vals)) continue;
    if (rt.method == r.method || (rt.method == "GET" && r.method == "HEAD")) {
      r.pathValues = std::move(vals);
      rt.h(r, w);
      return;
    }
    allowed.insert(rt.method);
    if (rt.method == "GET") allowed.insert("HEAD");
  }
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.setHeader("Allow", allow);
    httpError(w, "Method Not Allowed", 405);
    return;
  }
  httpError(w, "404 page not found", 404);
}

void serveStatic(Request& r, ResponseWriter& w) {
  constexpr std::string_view kPrefix = "/static/";
  // The raw path is checked too, so an escaped prefix such as "/%73tatic/" that decodes to
  // /static/ is refused.
  if (!r.path.starts_with(kPrefix) || !r.rawPath.starts_with(kPrefix)) {
    httpError(w, "404 page not found", 404);
    return;
  }
  std::string name = r.path.substr(kPrefix.size());
  // The bare folder answers an HTML list of the embedded static files with relative links.
  if (name.empty()) {
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    std::string body =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& f : embeddedFiles()) {
      if (!f.name.starts_with("static/")) continue;
      auto n = f.name.substr(7);
      body += fmt::format("<a href=\"{}\">{}</a>\n", n, n);
    }
    body += "</pre>\n";
    w.write(body);
    return;
  }
  const EmbeddedFile* f = findEmbedded("static/" + name);
  // Only files directly in the folder are served; a name containing '/' is refused even when an
  // embedded file has it.
  if (f == nullptr || name.find('/') != std::string::npos) {
    httpError(w, "404 page not found", 404);
    return;
  }
  // With no '.', rfind gives npos and min yields the end, so the extension is empty and the
  // generic type is used.
  std::string_view ext = std::string_view(name).substr(std::min(name.size(), name.rfind('.')));
  if (ext == ".css") {
    w.setHeader("Content-Type", "text/css; charset=utf-8");
  } else if (ext == ".js") {
    w.setHeader("Content-Type", "text/javascript; charset=utf-8");
  } else {
    w.setHeader("Content-Type", "application/octet-stream");
  }
  w.setHeader("Accept-Ranges", "bytes");
  const std::string_view data(f->data, f->size);
  std::string_view range = r.header("Range");
  // Only a single range is honoured; no Range header, or one with a comma, gets the whole file
  // with 200. For a 100-byte file, "bytes=-30" gives 70-99, "bytes=10-" 10-99 and "bytes=90-200"
  // 90-99.
  if (range.starts_with("bytes=") && range.find(',') == std::string_view::npos) {
    std::string_view want = range.substr(6);
    auto dash = want.find('-');
    int64_t start = -1, end = -1;
    bool ok = dash != std::string_view::npos;
    const auto size = static_cast<int64_t>(data.size());
    if (ok) {
      std::string_view a = want.substr(0, dash), b = want.substr(dash + 1);
      if (a.empty()) {
        int64_t n;
        ok = !b.empty() && core::parseInt64(b, n) && n >= 0;
        if (ok) {
          if (n > size) n = size;
          start = size - n;
          end = size - 1;
          // A zero-byte suffix sets start to size, which the check below answers with 416.
          if (n == 0) start = size;
        }
      } else {
        ok = core::parseInt64(a, start) && start >= 0;
        if (ok && !b.empty()) ok = core::parseInt64(b, end) && end >= start;
        if (ok && (b.empty() || end >= size)) end = size - 1;
      }
    }
    if (!ok || start >= size) {
      w.setHeader("Content-Range", fmt::format("bytes */{}", size));
      httpError(w, "invalid range: failed to overlap", 416);
      return;
    }
    w.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", start, end, size));
    w.writeHead(206);
    w.write(
        data.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start + 1)));
    return;
  }
  w.write(data);
}

// Template sets are built first, so a missing template fails here and not on a request; the Server
// is shared by every bound handler and handed back through out when given.
Result<Handler> NewRouter(RouterConfig cfg, std::shared_ptr<Server>* out) {
  auto sets = buildTemplateSets();
  if (!sets) return std::unexpected(sets.error());
  auto s = std::make_shared<Server>();
  s->logger = cfg.logger;
  s->db = cfg.db;
  s->sessions = cfg.sessions;
  s->loginLimiter = cfg.loginLimiter;
  s->scanner = cfg.scanner;
  s->scheduler = cfg.scheduler;
  s->tmpls = std::move(*sets);
  s->trustProxy = cfg.trustProxy;
  s->setupToken = cfg.setupToken;
  if (out) *out = s;

  auto router = std::make_shared<Router>();
  // bind wraps a member function as a Handler holding the shared Server; gated puts authGate in
  // front of it per route, so only those routes need a session.
  auto bind = [s](void (Server::*m)(Request&, ResponseWriter&)) -> Handler {
    return [s, m](Request& r, ResponseWriter& w) { ((*s).*m)(r, w); };
  };
  auto gated = [s, bind](void (Server::*m)(Request&, ResponseWriter&)) {
    return authGate(s->sessions, bind(m));
  };
  router->handle("GET", "/static/", serveStatic);
  router->handle("GET", "/setup", bind(&Server::getSetup));
  router->handle("POST", "/setup", bind(&Server::postSetup));
  router->handle("GET", "/login", bind(&Server::getLogin));
  router->handle("POST", "/login", bind(&Server::postLogin));
  router->handle("POST", "/logout", bind(&Server::postLogout));
  router->handle("GET", "/{$}", gated(&Server::getIndex));
  router->handle("GET", "/subnets", gated(&Server::listSubnets));
  router->handle("POST", "/subnets", gated(&Server::createSubnet));
  router->handle("GET", "/subnets/{id}", gated(&Server::viewSubnet));
  router->handle("POST", "/subnets/{id}/edit", gated(&Server::editSubnet));
  router->handle("POST", "/subnets/{id}/toggle", gated(&Server::toggleSubnet));
  router->handle("POST", "/subnets/{id}/scan", gated(&Server::scanSubnet));
  router->handle("POST", "/subnets/{id}/delete", gated(&Server::deleteSubnet));
  router->handle("GET", "/subnets/{id}/export.csv", gated(&Server::exportSubnet));
  router->handle("POST", "/subnets/{id}/hosts/bulk", gated(&Server::bulkHosts));
  router->handle("GET", "/hosts/{id}", gated(&Server::viewHost));
  router->handle("POST", "/hosts/{id}", gated(&Server::updateHost));
  router->handle("GET", "/events", gated(&Server::events));
  router->handle("GET", "/events/export.csv", gated(&Server::exportEvents));
  router->handle("GET", "/settings", gated(&Server::getSettings));
  router->handle("POST", "/settings", gated(&Server::postSettings));

  // Each wrap becomes the new outer layer, so at run time the order is the reverse of these lines:
  // security headers, body limit, CSRF check, first-run redirect, then routing. The security
  // headers thus reach the 403 and redirect answers too.
  Handler h = [router](Request& r, ResponseWriter& w) { router->serve(r, w); };
  h = firstRunRedirect(s, std::move(h));
  h = csrfCheck(std::move(h));
  h = bodyLimit(std::move(h));
  h = securityHeaders(std::move(h));
  return h;
}

}  // namespace netroster::web
