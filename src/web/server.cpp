// Boost.Beast server: listener, connections, streaming responses, shutdown.
#include "web/server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace netroster::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// An IPv4-mapped IPv6 address is shown as plain IPv4 and other IPv6 addresses in brackets, e.g.
// "[::1]:8080", the form clientIP takes apart.
std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Writes a response straight to the socket from the worker thread. The
// connection has no other operation pending while a handler runs.
class SocketResponse : public ResponseWriter {
 public:
  // head suppresses the body for HEAD; keepAlive and http11 come from the request and decide
  // framing and the Connection header.
  SocketResponse(tcp::socket& s, bool head, bool keepAlive, bool http11)
      : sock_(s), head_(head), keepAlive_(keepAlive), http11_(http11) {}

  bool keepAlive() const { return keepAlive_ && !broken(); }

 protected:
  void sendHead(int status, const std::vector<Header>& headers,
                std::optional<std::size_t> length) override {
    // A body of unknown length is chunked on HTTP/1.1 (never for HEAD); HTTP/1.0 has no chunking,
    // so the connection closes to mark the body's end.
    chunked_ = !length && http11_ && !head_;
    if (!length && !http11_) keepAlive_ = false;
    std::string out = http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status);
    out += ' ';
    out += statusText(status);
    out += "\r\n";
    for (const auto& h : headers) {
      // Framing headers set by handlers are dropped and only those computed here go out, so they
      // cannot disagree with the body actually sent.
      if (h.name == "Content-Length" || h.name == "Transfer-Encoding") continue;
      // A line break inside a header would start a header (or a body) of the
      // sender's choosing: it becomes a space, as on the wire it must not be.
      out += h.name + ": ";
      for (char c : h.value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
      out += "\r\n";
    }
    out += "Date: " + httpDate(std::time(nullptr)) + "\r\n";
    if (length) {
      out += "Content-Length: " + std::to_string(*length) + "\r\n";
    } else if (chunked_) {
      out += "Transfer-Encoding: chunked\r\n";
    }
    // HTTP/1.1 keeps connections by default, so only HTTP/1.0 needs keep-alive spelled out.
    if (!keepAlive_) {
      out += "Connection: close\r\n";
    } else if (!http11_) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    pending_ = std::move(out);  // sent with the first body bytes, or at the end
  }

  void sendBody(std::string_view data) override {
    // For HEAD the body bytes are thrown away and only the held-back head is sent.
    if (head_ || data.empty()) return flushPending();
    // With a known length, the head and the first body bytes go out in one write.
    if (!chunked_ && !pending_.empty()) {
      pending_.append(data);
      return flushPending();
    }
    flushPending();
    // Each chunk is its size in hex, CRLF, the data and CRLF; 300 bytes are framed as "12c\r\n",
    // the data, "\r\n".
    if (chunked_) {
      char sz[32];
      std::snprintf(sz, sizeof sz, "%zx\r\n", data.size());
      std::array<net::const_buffer, 3> bufs{net::buffer(sz, std::strlen(sz)),
                                            net::buffer(data.data(), data.size()),
                                            net::buffer("\r\n", 2)};
      sendBuffers(bufs);
    } else {
      send(data);
    }
  }

  void endBody() override {
    flushPending();
    // A zero-size chunk ends a chunked body.
    if (chunked_) send("0\r\n\r\n");
  }

 public:
  // Sends a head that no body followed.
  void flushPending() {
    if (pending_.empty()) return;
    std::string p = std::move(pending_);
    pending_.clear();
    send(p);
  }

 private:
  void send(std::string_view s) { sendBuffers(net::buffer(s.data(), s.size())); }
  template <class B>
  void sendBuffers(const B& bufs) {
    // After the first write error the writer is broken and every later write is skipped, which
    // also rules out keep-alive.
    if (broken()) return;
    boost::system::error_code ec;
    net::write(sock_, bufs, ec);
    if (ec) markBroken();
  }

  tcp::socket& sock_;
  bool head_;
  bool keepAlive_;
  bool http11_;
  bool chunked_ = false;
  std::string pending_;  // the head, held back to go out with the body
};

}  // namespace

// Impl holds the context for socket operations, the worker pool that runs handlers and the set of
// connections that shutdown walks; busy counts sessions from a read header to the end of their
// handler, and cv wakes shutdown as it falls.
struct HttpServer::Impl {
  Config cfg;
  // Connection bookkeeping, guarded by mu. Declared before the I/O context so
  // that sessions destroyed with it can still unregister.
  struct Session;
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<Session*> sessions;
  int busy = 0;

  // Concurrency hint 1: socket operations run on the thread that calls run in listenAndServe.
  net::io_context ioc{1};
  net::thread_pool workers;
  tcp::acceptor acceptor{ioc};
  std::atomic<uint16_t> port{0};
  std::atomic<bool> stopping{false};

  explicit Impl(Config c)
      : cfg(std::move(c)), workers(static_cast<std::size_t>(std::max(1, cfg.workers))) {}

  // A Session is kept alive by the shared pointers its pending operations hold and goes away when
  // none remains; it reads one request at a time and its answer is written from a worker thread.
  struct Session : std::enable_shared_from_this<Session> {
    Impl& srv;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    std::string remote;
    bool idle = true;  // waiting for a request header; guarded by srv.mu
    bool tooLarge = false;
    bool keepAlive = false;

    Session(Impl& s, tcp::socket sock) : srv(s), stream(std::move(sock)) {
      boost::system::error_code ec;
      // Answers are written in a few pieces; do not let them wait for ACKs.
      stream.socket().set_option(tcp::no_delay(true), ec);
      auto ep = stream.socket().remote_endpoint(ec);
      if (!ec) remote = endpointText(ep);
      std::lock_guard lock(srv.mu);
      srv.sessions.insert(this);
    }
    ~Session() {
      std::lock_guard lock(srv.mu);
      srv.sessions.erase(this);
    }

    // busy and idle change together under srv.mu, so shutdown sees a session either idle, and
    // closes it, or busy, and waits for it.
    void setBusy(bool b) {
      std::lock_guard lock(srv.mu);
      idle = !b;
      srv.busy += b ? 1 : -1;
      srv.cv.notify_all();
    }

    // Each request gets a fresh parser; the body limit is lifted while the header is read, so a
    // large declared length does not fail the header read and can be answered by a handler, and
    // the configured limit is applied only when the body is read.
    void doRead() {
      if (srv.stopping) return close();
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(srv.cfg.headerLimit));
      parser->body_limit(boost::none);
      tooLarge = false;
      stream.expires_after(srv.cfg.headerTimeout);
      http::async_read_header(
          stream, buffer, *parser,
          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
      // An oversize header is answered with 431 directly, without a handler, and the connection
      // then closes with a linger; the message is shared so it lives until the write completes.
      if (ec == http::error::header_limit) {
        auto msg = std::make_shared<std::string>(
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "431 Request Header Fields Too Large");
        stream.expires_after(std::chrono::seconds(5));
        net::async_write(stream, net::buffer(*msg),
                         [self = shared_from_this(), msg](beast::error_code, std::size_t) {
                           self->lingerClose();
                         });
        return;
      }
      if (ec) return close();
      // Neither the body read nor the handler is bounded by the stream's timer.
      stream.expires_never();
      setBusy(true);
      auto len = parser->content_length();
      // A declared length over the limit is never read: the handler runs with tooLarge set and the
      // connection closes after the answer.
      if (len && *len > srv.cfg.bodyLimit) {
        tooLarge = true;
        return dispatch();
      }
      if (parser->is_done()) return dispatch();
      parser->body_limit(srv.cfg.bodyLimit);
      http::async_read(stream, buffer, *parser,
                       [self = shared_from_this()](beast::error_code ec2, std::size_t) {
                         // A body that outgrows the limit while arriving is handled like a
                         // declared oversize one; any other read error ends the connection with no
                         // answer.
                         if (ec2 == http::error::body_limit) {
                           self->tooLarge = true;
                         } else if (ec2) {
                           self->setBusy(false);
                           return self->close();
                         }
                         self->dispatch();
                       });
    }

    void dispatch() {
      // Handlers run on the worker pool so a slow one does not stall socket operations.
      net::post(srv.workers, [self = shared_from_this()] { self->handle(); });
    }

    void handle() {
      auto& msg = parser->get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) {
        req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      }
      // An oversize body is left out entirely.
      if (!tooLarge) req.body = std::move(msg.body());
      req.bodyTooLarge = tooLarge;
      req.remoteAddr = remote;
      std::string_view t = req.target;
      // An absolute-form target names the path after the authority.
      if (t.starts_with("http://") || t.starts_with("https://")) {
        const auto slash = t.find('/', t.find("//") + 2);
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      }
      auto q = t.find('?');
      req.rawPath = std::string(t.substr(0, q));
      if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
      req.path = decodePath(req.rawPath);
      const bool http11 = msg.version() >= 11;
      // Keep-alive needs the client's consent, a body that was read in full, and a server that is
      // not stopping.
      keepAlive = msg.keep_alive() && !tooLarge && !srv.stopping;
      SocketResponse w(stream.socket(), req.method == "HEAD", keepAlive, http11);
      bool failed = false;
      try {
        srv.cfg.handler(req, w);
      } catch (const std::exception&) {
        failed = true;  // the answer may be cut short: do not reuse the connection
        // A 500 can replace the answer only while the head is unsent; cookies set by the failed
        // handler are removed first so they do not go out with the error.
        if (!w.headSent()) {
          ResponseWriter& rw = w;
          rw.delHeader("Set-Cookie");
          httpError(rw, "internal error", 500);
        }
      }
      w.finish();
      // Pushes out a head still held back after finish, if any.
      w.flushPending();
      keepAlive = w.keepAlive() && keepAlive && !failed;
      // Bookkeeping and the next read go back to the context, where every other socket operation
      // of this session runs.
      net::post(stream.get_executor(), [self = shared_from_this()] {
        self->setBusy(false);
        if (self->keepAlive && !self->srv.stopping) {
          self->doRead();
        } else if (self->tooLarge) {
          self->lingerClose();  // the unread body is still arriving
        } else {
          self->close();
        }
      });
    }

    // Only %XX escapes are decoded, '+' stays as it is; a '%' without two hex digits after it
    // stays literal, so "%zz" passes unchanged and "%41" becomes "A".
    static std::string decodePath(std::string_view p) {
      std::string out;
      out.reserve(p.size());
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '%' && i + 2 < p.size() &&
            std::isxdigit(static_cast<unsigned char>(p[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(p[i + 2]))) {
          auto nibble = [](char c) {
            return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;  // a hex digit, any case
          };
          out += static_cast<char>(nibble(p[i + 1]) * 16 + nibble(p[i + 2]));
          i += 2;
        } else {
          out += p[i];
        }
      }
      return out;
    }

    // Closes after the answer: stops sending, then reads and discards what the
    // client is still sending for a moment, so the answer is not lost to a
    // reset caused by unread input.
    void lingerClose() {
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream.expires_after(std::chrono::seconds(2));
      discard();
    }
    // Reads and drops up to 16384 bytes at a time until an error, including the two-second timer
    // expiring, closes the connection.
    void discard() {
      auto buf = std::make_shared<std::array<char, 16384>>();
      stream.async_read_some(net::buffer(*buf),
                             [self = shared_from_this(), buf](beast::error_code e, std::size_t) {
                               if (e) return self->close();
                               self->discard();
                             });
    }

    void close() {
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.close();
    }
  };

  // After an accept error the loop goes on unless the server is stopping or the acceptor was
  // closed; each new connection starts reading at once.
  void doAccept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec) {
        if (stopping || ec == net::error::operation_aborted) return;
      } else {
        std::make_shared<Session>(*this, std::move(sock))->doRead();
      }
      doAccept();
    });
  }
};

HttpServer::HttpServer(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}

// Stopping the context abandons pending socket operations; joining then waits for handlers still
// on the worker pool.
HttpServer::~HttpServer() {
  impl_->ioc.stop();
  impl_->workers.join();
}

uint16_t HttpServer::port() const {
  return impl_->port;
}

Error HttpServer::listenAndServe() {
  auto& im = *impl_;
  const std::string& addr = im.cfg.addr;
  // The last colon splits host and port, so "[::1]:8080" gives host "::1" once the brackets go,
  // and ":8080" an empty host.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return Error{"listen tcp " + addr + ": address " + addr + ": missing port in address"};
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> eps;
  // An empty host listens on every address: IPv6 first, made dual-stack below, then IPv4 if that
  // fails.
  if (host.empty()) {
    eps.emplace_back(tcp::v6(), 0);
    eps.emplace_back(tcp::v4(), 0);
  } else {
    tcp::resolver res(im.ioc);
    // Service "0" resolves only the host; the port is set on each endpoint afterwards.
    auto rs = res.resolve(host, "0", ec);
    if (ec) return Error{"listen tcp " + addr + ": lookup " + host + ": " + ec.message()};
    for (const auto& e : rs) eps.push_back(e.endpoint());
  }
  unsigned long portNum = 0;
  try {
    std::size_t used = 0;
    // The whole text must be a number no greater than 65535: "80x" and "70000" are refused.
    portNum = std::stoul(portText, &used);
    if (used != portText.size() || portNum > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Error{"listen tcp " + addr + ": address " + portText + ": invalid port"};
  }
  Error last{"listen tcp " + addr + ": no address"};
  bool bound = false;
  // The first endpoint that binds and listens is kept.
  for (auto ep : eps) {
    ep.port(static_cast<unsigned short>(portNum));
    im.acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = Error{"listen tcp " + addr + ": socket: " + ec.message()};
      continue;
    }
    im.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && host.empty())
      im.acceptor.set_option(net::ip::v6_only(false), ec);
    im.acceptor.bind(ep, ec);
    if (!ec) im.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      last = Error{"listen tcp " + addr + ": bind: " + ec.message()};
      boost::system::error_code ig;
      im.acceptor.close(ig);
      // An address in use is final; other failures (no IPv6) try the next.
      if (ec == net::error::address_in_use) return last;
      continue;
    }
    bound = true;
    break;
  }
  if (!bound) return last;
  // Read back so that port 0 reports the port the system chose.
  im.port = im.acceptor.local_endpoint(ec).port();
  // A shutdown before serving makes this return at once.
  if (im.stopping) return Error{closedText()};
  im.doAccept();
  // Handlers finish on the worker pool and post back here, so the context
  // must keep running while no socket operation is pending.
  auto guard = net::make_work_guard(im.ioc);
  im.ioc.run();
  return Error{closedText()};
}

// Setting stopping refuses further reads; the posted task closes the acceptor and every session
// waiting for a header, while busy sessions finish their answer and then close because keepAlive
// now fails; once busy reaches zero, or grace runs out, the context stops and listenAndServe
// returns.
void HttpServer::shutdown(std::chrono::milliseconds grace) {
  auto& im = *impl_;
  im.stopping = true;
  net::post(im.ioc, [&im] {
    boost::system::error_code ec;
    im.acceptor.close(ec);
    std::lock_guard lock(im.mu);
    for (auto* s : im.sessions) {
      if (s->idle) {
        s->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        s->stream.socket().close(ec);
      }
    }
  });
  {
    std::unique_lock lock(im.mu);
    im.cv.wait_for(lock, grace, [&im] { return im.busy == 0; });
  }
  im.ioc.stop();
}

}  // namespace netroster::web
