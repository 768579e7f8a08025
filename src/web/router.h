// Method and path-pattern routing: "{id}" matches one non-empty segment,
// "/{$}" the root only, a pattern ending in "/" every path below it. GET
// routes also answer HEAD; a path that only other methods match gets 405 with
// Allow; a path in unclean form is redirected to its clean form.
#pragma once

#include <string>
#include <vector>

#include "web/http.h"

namespace netroster::web {

class Router {
 public:
  void handle(std::string method, std::string pattern, Handler h);
  void serve(Request& r, ResponseWriter& w) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segs;  // pattern segments
    bool prefix = false;            // pattern ends in "/"
    bool exactRoot = false;         // "/{$}"
    Handler h;
  };
  static bool match(const Route& rt, const std::string& path,
                    std::map<std::string, std::string>& values);
  std::vector<Route> routes_;
};

// Serves the embedded static folder for paths below /static/.
void serveStatic(Request& r, ResponseWriter& w);

// Percent-encodes what may not stand in a Location path.
std::string escapePath(std::string_view p);

}  // namespace netroster::web
