// A small blocking HTTP/1.1 client for tests against the real server on
// loopback, with a cookie jar.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace testutil {

// header() returns the first match, compared case-insensitively, or an empty string, so an absent
// header and an empty one look the same. all() keeps every match in order, as needed for repeated
// Set-Cookie lines.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
    }
    return out;
  }
};

// Returns -1 if the connect fails. The 30 s receive time-out makes a stalled server fail recv
// instead of hanging the test.
inline int dial(uint16_t port, const char* host = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool sendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // Partial sends are resumed from off. MSG_NOSIGNAL turns a closed peer into an error return
    // rather than SIGPIPE.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one response from `fd`; `head` skips the body.
inline Response readResponse(int fd, bool head = false) {
  std::string buf;
  char tmp[65536];
  auto fill = [&]() {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t hdrEnd;
  while ((hdrEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return {};
  }
  Response r;
  std::string head_ = buf.substr(0, hdrEnd);
  buf.erase(0, hdrEnd + 4);
  std::size_t pos = head_.find("\r\n");
  std::string statusLine = head_.substr(0, pos);
  // The status code is the three characters after "HTTP/1.1 ". For example, "HTTP/1.1 303 See
  // Other" gives 303.
  r.status = std::stoi(statusLine.substr(9, 3));
  // pos sits on the CRLF before each header line. Lines without a colon are skipped, and leading
  // spaces are trimmed from values.
  while (pos != std::string::npos && pos < head_.size()) {
    std::size_t next = head_.find("\r\n", pos + 2);
    std::string line =
        head_.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = next;
  }
  // HEAD responses and 204 and 304 carry no body, so reading one would block until the time-out.
  if (head || r.status == 304 || r.status == 204) return r;
  std::string te = r.header("Transfer-Encoding");
  std::string cl = r.header("Content-Length");
  // Each chunk is a hex size line followed by data plus CRLF, and a zero-size chunk ends the body.
  // For example, "5\r\nhello\r\n0\r\n\r\n" gives "hello".
  if (te == "chunked") {
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos) {
        if (!fill()) return r;
      }
      std::size_t n = std::stoul(buf.substr(0, eol), nullptr, 16);
      buf.erase(0, eol + 2);
      while (buf.size() < n + 2) {
        if (!fill()) return r;
      }
      r.body.append(buf, 0, n);
      buf.erase(0, n + 2);
      if (n == 0) break;
    }
  } else if (!cl.empty()) {
    // If the connection ends early, the body is whatever arrived, cut to n.
    std::size_t n = std::stoul(cl);
    while (buf.size() < n) {
      if (!fill()) break;
    }
    r.body = buf.substr(0, n);
  } else {
    // With no length given, the body runs to connection close, which the Connection: close request
    // header guarantees.
    while (fill()) {
    }
    r.body = buf;
  }
  return r;
}

// Unreserved characters pass through, space becomes '+', and everything else becomes uppercase
// %XX. For example, "a b!" becomes "a+b%21".
inline std::string urlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

using Form = std::vector<std::pair<std::string, std::string>>;

inline std::string encodeForm(const Form& f) {
  std::string out;
  for (const auto& [k, v] : f) {
    if (!out.empty()) out += '&';
    out += urlEncode(k) + "=" + urlEncode(v);
  }
  return out;
}

// A browser-like client: keeps cookies, one connection per request.
class Client {
 public:
  explicit Client(uint16_t port) : port_(port) {}

  std::map<std::string, std::string> cookies;
  std::vector<std::pair<std::string, std::string>> extraHeaders;

  // Every request dials a new connection. Cookies are sent in map key order joined by "; ", and
  // Content-Type and Content-Length are added only for POST.
  Response request(const std::string& method, const std::string& target,
                   const std::string& body = {},
                   const std::string& contentType = "application/x-www-form-urlencoded") {
    int fd = dial(port_);
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!cookies.empty()) {
      req += "Cookie: ";
      bool first = true;
      for (const auto& [k, v] : cookies) {
        req += (first ? "" : "; ") + k + "=" + v;
        first = false;
      }
      req += "\r\n";
    }
    for (const auto& [k, v] : extraHeaders) req += k + ": " + v + "\r\n";
    if (method == "POST") {
      req += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    req += "\r\n" + body;
    sendAll(fd, req);
    Response r = readResponse(fd, method == "HEAD");
    close(fd);
    // The name is taken up to '=' and the value up to the first ';'. Any Set-Cookie containing
    // Max-Age=0 deletes the cookie instead. For example, "csrf=abc; Path=/" stores csrf=abc.
    for (const auto& sc : r.all("Set-Cookie")) {
      auto eq = sc.find('=');
      auto semi = sc.find(';');
      std::string name = sc.substr(0, eq);
      std::string value = sc.substr(eq + 1, semi - eq - 1);
      if (sc.find("Max-Age=0") != std::string::npos) {
        cookies.erase(name);
      } else {
        cookies[name] = value;
      }
    }
    return r;
  }

  Response get(const std::string& target) { return request("GET", target); }

  // Posts a form with the anti-forgery token taken from the csrf cookie.
  Response post(const std::string& target, Form form) {
    // Without a csrf cookie, a GET of /login runs first so that the server can issue one.
    if (!cookies.contains("csrf")) get("/login");
    form.emplace_back("csrf_token", cookies["csrf"]);
    return request("POST", target, encodeForm(form));
  }

 private:
  uint16_t port_;
};

}  // namespace testutil
