// The wrappers every request passes, outermost first: security headers, the
// body limit, the anti-forgery check, the first-run redirect; and the
// authentication gate around each signed-in route.
#pragma once

#include <memory>

#include "auth/sessions.h"
#include "web/http.h"

namespace netroster::web {

class Server;

inline constexpr std::size_t kMaxBody = 1 << 20;
inline constexpr const char* kCSRFMissing = "CSRF cookie missing — reload the page and retry";
inline constexpr const char* kCSRFMismatch = "CSRF token mismatch — reload the page and retry";
inline constexpr const char* kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; object-src "
    "'none'; form-action 'self'; frame-ancestors 'none'; base-uri 'self'";

Handler securityHeaders(Handler next);
Handler bodyLimit(Handler next);
Handler csrfCheck(Handler next);
Handler firstRunRedirect(std::shared_ptr<Server> s, Handler next);
Handler authGate(std::shared_ptr<auth::SessionStore> sessions, Handler next);

}  // namespace netroster::web
