// The HTTP/1.1 server: asynchronous accept and header reads on one I/O thread
// (an idle keep-alive connection costs no thread), handlers on a bounded
// worker pool writing straight to the socket. A request's header must arrive
// within the header time-out (also between keep-alive requests) and fit the
// header limit (else 431); bodies above the body limit are not read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "web/http.h"

namespace netroster::web {

class HttpServer {
 public:
  struct Config {
    std::string addr = ":8080";                       // host:port; empty host = all
    Handler handler;                                  // answers every request
    std::chrono::milliseconds headerTimeout{10'000};  // header read deadline
    std::size_t headerLimit = 1 << 20;                // bytes of header
    std::size_t bodyLimit = 1 << 20;                  // bytes of body
    int workers = 64;                                 // handler threads
  };

  explicit HttpServer(Config cfg);
  ~HttpServer();

  // Listens and serves until shutdown(). Returns the listen or accept error,
  // or closedError() after shutdown().
  Error listenAndServe();

  // Stops accepting, closes idle connections and waits up to `grace` for
  // running requests to finish.
  void shutdown(std::chrono::milliseconds grace);

  // The port bound, once listening (0 before).
  uint16_t port() const;

  // The text of the error listenAndServe returns after shutdown().
  static const char* closedText() { return "http: Server closed"; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace netroster::web
