// TCP connect probe and the TCP stage.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "scan/scanner.h"

namespace netroster::scan {

namespace {

// One connect attempt; true when the handshake completed in time.
bool connectOnce(std::stop_token& stop, const IPAddr& a, int port,
                 std::chrono::milliseconds timeout) {
  // The address goes into one sockaddr_storage in either layout. `len` tells connect which layout
  // it holds: sockaddr_in6 with 16 address bytes for v6, or sockaddr_in with 4 bytes otherwise.
  sockaddr_storage ss{};
  socklen_t len;
  if (a.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&s6->sin6_addr, a.b.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&s4->sin_addr, a.b.data(), 4);
    len = sizeof(sockaddr_in);
  }
  // The socket is non-blocking, so connect returns at once with EINPROGRESS and the wait can be
  // bounded by poll below. CLOEXEC keeps the descriptor out of any child process.
  const int fd = socket(a.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The guard closes the descriptor on every return path after this point, the success paths
  // included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // A connect can finish inside the call, for example to a loopback address; that counts as a
  // completed handshake.
  if (rc == 0) return true;
  if (errno != EINPROGRESS) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The stop token is checked before each slice, so a stop ends the attempt within about one
    // slice.
    if (stop.stop_requested()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed each pass. With a 120 ms timeout and no answer, the loop
    // polls 50, 50 and 20 ms and then returns false.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    // Short slices so a stop cuts an attempt in progress short.
    rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    // EINTR, or a slice that ends with no event (rc 0), just starts another pass of the loop.
    if (rc < 0 && errno != EINTR) return false;
    if (rc > 0) {
      int err = 0;
      socklen_t el = sizeof err;
      // Writability only means the attempt finished. SO_ERROR tells success (0) apart from
      // failure, such as a refused connection.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return false;
      return err == 0;
    }
  }
}

}  // namespace

std::string dialAddress(const std::string& ipText, int port) {
  if (ipText.find(':') != std::string::npos) return "[" + ipText + "]:" + std::to_string(port);
  return ipText + ":" + std::to_string(port);
}

// Ports are tried in order and the first accepted connection ends the loop. In the worst case the
// call takes about ports.size() × timeout. Text that parseIP rejects makes every port be skipped,
// so the result is false.
bool tcpProbe(std::stop_token stop, const std::string& ipText, const std::vector<int>& ports,
              std::chrono::milliseconds timeout) {
  auto a = parseIP(ipText);
  for (int port : ports) {
    if (stop.stop_requested()) return false;
    if (!a) continue;
    if (connectOnce(stop, *a, port, timeout)) return true;
  }
  return false;
}

// Calls fn for every index in [0, n) exactly once, on max(1, workers) threads but never more than
// n. Each thread claims the next index from the shared atomic counter. The jthreads join when
// `pool` is destroyed at return, so the call returns only after every fn has finished, and the
// references the lambda captures stay valid until then.
void runBounded(std::size_t n, int workers, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  const std::size_t threads =
      std::min<std::size_t>(n, static_cast<std::size_t>(std::max(1, workers)));
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> pool;
  pool.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= n) return;
        fn(i);
      }
    });
  }
}

// Only hosts not already marked Alive are probed. Each task writes only its own results[i], so no
// two threads write the same element.
void Scanner::tcpSweep(std::stop_token stop, const std::vector<IPAddr>&,
                       std::vector<Result>& results) {
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i].Alive) todo.push_back(i);
  }
  runBounded(todo.size(), Workers, [&](std::size_t k) {
    const std::size_t i = todo[k];
    if (tcpProbe(stop, results[i].IP, TCPPorts, Timeout)) {
      results[i].Alive = true;
      results[i].Method = "tcp";
    }
  });
}

}  // namespace netroster::scan
