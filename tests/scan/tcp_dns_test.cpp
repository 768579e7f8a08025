// The TCP stage against listeners on 127.0.0.x and the DNS stage against a
// responder the test runs on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "scan/scanner.h"
#include "support/dns_responder.h"

using namespace netroster::scan;
using namespace std::chrono_literals;

namespace {

// A TCP listener on addr:port (port 0 picks one).
struct Listener {
  // Listening socket, or -1 if socket() failed; it is closed by the destructor.
  int fd = -1;
  uint16_t port = 0;
  Listener(const char* addr, uint16_t p = 0, int backlog = 16) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    inet_pton(AF_INET, addr, &a.sin_addr);
    // A failed bind records a non-fatal test failure naming the address, and construction carries
    // on.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << addr;
    listen(fd, backlog);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

// A port on 127.0.0.1 with nothing listening.
uint16_t closedPort() {
  // The kernel hands out a free port, and the listener closes it on return, so connections to that
  // port are refused while nothing else takes it.
  Listener l("127.0.0.1");
  return l.port;  // closed when l goes away
}

// Each Result is built from its address alone, with every other field left at its default, so
// Alive starts false and Method starts empty.
std::vector<Result> results(std::vector<std::string> ips) {
  std::vector<Result> out;
  for (auto& ip : ips) out.push_back(Result{ip});
  return out;
}

}  // namespace

TEST(TCP, FindsHostsOnLaterPorts) {
  Listener open3("127.0.0.3");
  const uint16_t closed1 = closedPort(), closed2 = closedPort();
  Scanner s;
  s.Timeout = 1000ms;
  s.TCPPorts = {closed1, closed2, open3.port};
  auto rs = results({"127.0.0.3", "127.0.0.4", "127.0.0.5"});
  rs[2].Alive = true;  // already found by ICMP: never dialled
  rs[2].Method = "icmp";
  // A default-constructed stop token never requests a stop, so the sweep runs to completion.
  s.tcpSweep({}, {}, rs);
  EXPECT_TRUE(rs[0].Alive);
  EXPECT_EQ(rs[0].Method, "tcp");
  EXPECT_FALSE(rs[1].Alive);  // refuses every port
  EXPECT_EQ(rs[1].Method, "");
  EXPECT_EQ(rs[2].Method, "icmp");
  // IPv6 literals are bracketed so the colon before the port is unambiguous, while IPv4 addresses
  // are joined as they are.
  EXPECT_EQ(dialAddress("fd00::5", 22), "[fd00::5]:22");
  EXPECT_EQ(dialAddress("10.0.0.7", 22), "10.0.0.7:22");
  std::stop_source stopped;
  stopped.request_stop();
  // The stop was requested before the call, so the probe reports failure even though the port is
  // open.
  EXPECT_FALSE(tcpProbe(stopped.get_token(), "127.0.0.3", {open3.port}, 1s));
}

TEST(TCP, AnAddressAlreadyAliveIsNeverDialled) {
  Listener l("127.0.0.6");
  Scanner s;
  s.TCPPorts = {l.port};
  auto rs = results({"127.0.0.6"});
  rs[0].Alive = true;
  s.tcpSweep({}, {}, rs);
  // poll returning 0 after 100 ms means the listening socket has no pending connection to accept.
  pollfd p{l.fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0);  // no connection arrived
}

TEST(TCP, WorkerBoundAndStop) {
  std::atomic<int> running{0}, peak{0};
  // 200 tasks with a bound of 8. Each task counts itself into running and raises peak to the
  // highest concurrency it observed.
  runBounded(200, 8, [&](std::size_t) {
    int now = ++running;
    int prev = peak.load();
    // On failure compare_exchange_weak reloads prev. The loop therefore ends once peak is at least
    // now or now has been stored.
    while (now > prev && !peak.compare_exchange_weak(prev, now)) {
    }
    std::this_thread::sleep_for(1ms);
    --running;
  });
  EXPECT_LE(peak.load(), 8);
  // The 1 ms sleep makes tasks overlap, so a peak of at least 2 shows they really ran in parallel.
  EXPECT_GE(peak.load(), 2);

  // A listener that never accepts: once its queue is full, further attempts
  // hang until their time-out. A stop cuts them short.
  Listener jammed("127.0.0.7", 0, 0);
  // Four non-blocking connects fill the accept queue of the backlog-0 listener, and the 50 ms
  // sleep lets those handshakes settle first.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(jammed.port);
    inet_pton(AF_INET, "127.0.0.7", &a.sin_addr);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);
  Scanner s;
  // With a 20 s per-probe time-out, 16 probes on 4 workers could take minutes. Finishing in under
  // 2 s shows that the stop at 300 ms cut the waiting probes short.
  s.Timeout = 20s;
  s.TCPPorts = {jammed.port};
  s.Workers = 4;
  auto rs = results(std::vector<std::string>(16, "127.0.0.7"));
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  s.tcpSweep(stop.get_token(), {}, rs);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (int fd : fillers) close(fd);
}

TEST(DNS, ReverseLookups) {
  testutil::Responder dns;
  dns.ptr["5.0.0.10.in-addr.arpa"] = "printer.lan";
  dns.ptr["6.0.0.10.in-addr.arpa"] = "<img src=x onerror=alert(1)>.lan";
  // For IPv6 the name is the 32 nibbles of fd00::5 in reverse order under ip6.arpa.
  dns.ptr["5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa"] = "six.lan";
  setResolverServers("127.0.0.1:" + std::to_string(dns.port));
  EXPECT_EQ(reverseDNS({}, "10.0.0.5", 2s), "printer.lan");
  // An address with no table entry gets NXDOMAIN, which is reported as an empty name.
  EXPECT_EQ(reverseDNS({}, "10.0.0.7", 2s), "");
  EXPECT_EQ(reverseDNS({}, "fd00::5", 2s), "six.lan");
  const std::string hostile = reverseDNS({}, "10.0.0.6", 2s);
  // The name comes back byte for byte. Escaping it is left to whatever renders it.
  EXPECT_EQ(hostile, "<img src=x onerror=alert(1)>.lan");

  Scanner s;
  auto rs = results({"10.0.0.5", "10.0.0.7", "10.0.0.9"});
  rs[0].Alive = rs[1].Alive = true;
  dns.ptr["9.0.0.10.in-addr.arpa"] = "never-asked.lan";
  s.resolveDNS({}, rs);
  EXPECT_EQ(rs[0].Hostname, "printer.lan");
  EXPECT_EQ(rs[1].Hostname, "");
  EXPECT_EQ(rs[2].Hostname, "");  // not alive: not looked up

  // A server that never answers: empty names, and the stage ends near its
  // overall deadline.
  dns.silent = true;
  s.DNSTimeout = 300ms;
  // Without the overall cap, 12 lookups on 2 workers at 300 ms each would take 6 × 300 = 1800 ms.
  // The bounds 450–1500 ms show the stage stopped near its 500 ms deadline.
  s.DNSOverall = 500ms;
  s.Workers = 2;
  auto many = results(std::vector<std::string>(12, "10.0.0.5"));
  for (auto& r : many) r.Alive = true;
  const auto start = std::chrono::steady_clock::now();
  s.resolveDNS({}, many);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);
  for (const auto& r : many) EXPECT_EQ(r.Hostname, "");
  setResolverServers("");
}
