// Discovery against hosts in network namespaces the test makes itself: a
// scanning namespace with a bridge, one namespace per host joined by a veth
// pair, and a DNS responder of the test's own. No packet leaves them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "scan/icmp.h"
#include "scan/scanner.h"
#include "scan/store.h"
#include "support/dns_responder.h"
#include "support/temp_dir.h"

using namespace netroster;
using namespace std::chrono_literals;

namespace {

// Runs a shell command with all its output discarded; returns true only on exit status 0.
bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns a command's standard output with trailing newlines and spaces trimmed, or an empty
// string if popen fails.
std::string out(const std::string& cmd) {
  std::string s;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return s;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) s += buf;
  pclose(p);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs fn on a thread that has entered the named network namespace; threads
// it starts inherit the namespace.
void inNetns(const std::string& ns, const std::function<void()>& fn) {
  // setns moves only this new thread, so the test thread stays in its own namespace. An ASSERT
  // failing inside returns from the lambda without calling fn, and the join makes the caller wait
  // for fn to finish.
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << ns;
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    fn();
  });
  t.join();
}

// Skips unless run as root and able to create namespaces. made_ records every namespace created so
// TearDown deletes them all, and listener_ is closed there as well.
class Lab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; lab tests skipped";
    // The prefix carries the process id modulo 100000, at most five digits; pid 1234567 gives
    // "nrl34567".
    prefix_ = "nrl" + std::to_string(getpid() % 100000);
    if (!sh("ip netns add " + ns("s")))
      GTEST_SKIP() << "cannot make network namespaces here (ip netns add failed)";
    made_.push_back(ns("s"));
  }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    for (const auto& n : made_) sh("ip netns del " + n);
  }
  std::string ns(const std::string& n) const { return prefix_ + n; }
  // The namespace goes into made_ before lo is brought up, so it is deleted even if that later
  // step fails.
  bool add(const std::string& n) {
    if (!sh("ip netns add " + ns(n))) return false;
    made_.push_back(ns(n));
    return sh("ip -n " + ns(n) + " link set lo up");
  }

  // The scanning namespace's bridge with its own address ("10.77.0.1/28").
  void bridge(const std::string& addr) {
    const std::string S = ns("s");
    ASSERT_TRUE(sh("ip -n " + S + " link set lo up"));
    ASSERT_TRUE(sh("ip -n " + S + " link add br0 type bridge"));
    // nodad skips duplicate address detection, so the address can be used as soon as the link is
    // up.
    ASSERT_TRUE(sh("ip -n " + S + " addr add " + addr + " dev br0 nodad"));
    ASSERT_TRUE(sh("ip -n " + S + " link set br0 up"));
  }

  // A host namespace joined to the bridge by a veth pair; returns its MAC.
  std::string host(const std::string& h, const std::string& addr,
                   const std::string& ignorePingSysctl = "") {
    // The veth end "v<h>" stays in the scanning namespace as a bridge port, and its peer becomes
    // eth0 inside the host namespace. EXPECT is used since the function returns a value.
    const std::string S = ns("s"), H = ns(h);
    EXPECT_TRUE(add(h));
    EXPECT_TRUE(sh("ip -n " + S + " link add v" + h + " type veth peer name eth0 netns " + H));
    EXPECT_TRUE(sh("ip -n " + S + " link set v" + h + " master br0 up"));
    EXPECT_TRUE(sh("ip -n " + H + " addr add " + addr + " dev eth0 nodad"));
    EXPECT_TRUE(sh("ip -n " + H + " link set eth0 up"));
    if (!ignorePingSysctl.empty()) {
      EXPECT_TRUE(sh("ip netns exec " + H + " sysctl -qw " + ignorePingSysctl + "=1"));
    }
    // The third column of the brief link listing is the interface's MAC.
    return out("ip -n " + H + " -br link show eth0 | awk '{print $3}'");
  }

  // A scanner made in the calling thread's namespace that probes `port` with
  // short time-outs.
  static std::shared_ptr<scan::Scanner> labScanner(uint16_t port) {
    // The logger discards every line, and only the one given TCP port is probed, with a 500 ms
    // time-out.
    auto s = scan::NewScanner(std::make_shared<core::Logger>([](std::string_view) {}));
    s->TCPPorts = {port};
    s->Timeout = 500ms;
    return s;
  }

  // A TCP listener on any address inside the namespace; returns its port.
  uint16_t listenIn(const std::string& h, bool v6) {
    uint16_t port = 0;
    // A socket keeps the namespace it was created in, so the listener keeps serving inside h2
    // after the thread exits. The zeroed address binds to any address with a kernel-chosen port,
    // which getsockname then reads. Each call overwrites listener_.
    inNetns(ns(h), [&] {
      listener_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      sockaddr_storage a{};
      a.ss_family = static_cast<sa_family_t>(v6 ? AF_INET6 : AF_INET);
      socklen_t l = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), l), 0);
      listen(listener_, 16);
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &l);
      port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    });
    return port;
  }

  std::string prefix_;
  std::vector<std::string> made_;
  int listener_ = -1;
};

}  // namespace

TEST_F(Lab, FindsHostsByEveryMethod) {
  const std::string S = ns("s");
  bridge("10.77.0.1/28");
  // h1 answers ping; h2 ignores ping but listens on a port; h3 answers neither.
  std::map<std::string, std::string> macs;
  // All three hosts share the /28 with the bridge. h2 and h3 ignore IPv4 echo, but only h2 gets
  // the TCP listener.
  macs["10.77.0.2"] = host("h1", "10.77.0.2/28");
  macs["10.77.0.3"] = host("h2", "10.77.0.3/28", "net.ipv4.icmp_echo_ignore_all");
  macs["10.77.0.4"] = host("h3", "10.77.0.4/28", "net.ipv4.icmp_echo_ignore_all");
  std::this_thread::sleep_for(1500ms);  // let the bridge ports forward
  const uint16_t port = listenIn("h2", false);

  testutil::TempDir dir;
  auto db = *db::Database::Open(dir.file("lab.db"));
  ASSERT_TRUE(db->exec("INSERT INTO subnets (cidr, created_at) VALUES ('10.77.0.0/28', 0)"));
  std::vector<scan::Result> first, second;
  inNetns(S, [&] {
    auto scanner = labScanner(port);
    ASSERT_TRUE(scanner->ICMPAvailable());
    // The lab's name server, on the scanning namespace's loopback.
    testutil::Responder dns;
    dns.ptr["2.0.77.10.in-addr.arpa"] = "alpha.lab";
    // The trailing dot of this name is stripped in the result. h2 has no PTR record, so its
    // hostname stays empty.
    dns.ptr["4.0.77.10.in-addr.arpa"] = "gamma.lab.";
    scan::setResolverServers("127.0.0.1:" + std::to_string(dns.port));
    auto r = scanner->Scan({}, "10.77.0.0/28");
    ASSERT_TRUE(r);
    first = *r;
    ASSERT_TRUE(scan::storeResults({}, *db, 1, first));
    // Take h1 down and forget its neighbour entry: one "down" event.
    sh("ip -n " + ns("h1") + " link set eth0 down");
    sh("ip -n " + S + " neigh flush to 10.77.0.2");
    auto r2 = scanner->Scan({}, "10.77.0.0/28");
    ASSERT_TRUE(r2);
    second = *r2;
    ASSERT_TRUE(scan::storeResults({}, *db, 1, second));
    scan::setResolverServers("");
  });
  // A /28 has 16 addresses; without the network and broadcast addresses, 14 results remain.
  ASSERT_EQ(first.size(), 14u);
  auto find = [](const std::vector<scan::Result>& rs, const std::string& ip) {
    for (const auto& r : rs) {
      if (r.IP == ip) return r;
    }
    return scan::Result{};
  };
  EXPECT_EQ(find(first, "10.77.0.2").Method, "icmp");
  EXPECT_EQ(find(first, "10.77.0.3").Method, "tcp");
  // h3 answers neither probe and is found only through the neighbour table, reported as "arp".
  EXPECT_EQ(find(first, "10.77.0.4").Method, "arp");
  for (const char* ip : {"10.77.0.2", "10.77.0.3", "10.77.0.4"}) {
    EXPECT_EQ(find(first, ip).MAC, macs[ip]) << ip;
  }
  EXPECT_FALSE(find(first, "10.77.0.9").Alive);
  EXPECT_EQ(find(first, "10.77.0.2").Hostname, "alpha.lab");
  EXPECT_EQ(find(first, "10.77.0.3").Hostname, "");
  EXPECT_EQ(find(first, "10.77.0.4").Hostname, "gamma.lab");
  EXPECT_FALSE(find(second, "10.77.0.2").Alive);
  // Every host alive in the first scan gets one "new" event. Taking h1 down in the second scan
  // adds exactly one "down" event, tied to 10.77.0.2.
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM scan_events WHERE event = 'new'"),
            static_cast<int64_t>(
                std::count_if(first.begin(), first.end(), [](auto& r) { return r.Alive; })));
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM scan_events WHERE event = 'down'"), 1);
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM scan_events e JOIN hosts h ON h.id = e.host_id "
                           "WHERE e.event = 'down' AND h.ip = '10.77.0.2'"),
            1);
}

TEST_F(Lab, IPv6HostsByEchoAndTCP) {
  const std::string S = ns("s");
  bridge("fd77::1/120");
  // h1 answers echo requests; h2 ignores them but listens on a port.
  host("h1", "fd77::2/120");
  host("h2", "fd77::3/120", "net.ipv6.icmp.echo_ignore_all");
  std::this_thread::sleep_for(1500ms);
  const uint16_t port = listenIn("h2", true);
  std::vector<scan::Result> rs;
  inNetns(S, [&] {
    auto scanner = labScanner(port);
    ASSERT_TRUE(scanner->ICMPAvailable());
    testutil::Responder dns;
    // The reverse-lookup name for fd77::2, its nibbles in reverse order under ip6.arpa.
    dns.ptr["2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.7.7.d.f.ip6.arpa"] = "six.lab";
    scan::setResolverServers("127.0.0.1:" + std::to_string(dns.port));
    auto r = scanner->Scan({}, "fd77::/120");
    // The resolver is reset before the ASSERT, so it is cleared even when the scan fails.
    scan::setResolverServers("");
    ASSERT_TRUE(r);
    rs = *r;
  });
  // A /120 holds 256 addresses, and all are returned, fd77:: itself included. So rs[i] is fd77::i
  // in hex: rs[2] is fd77::2 and rs[9] is fd77::9, which has no host.
  ASSERT_EQ(rs.size(), 256u);
  EXPECT_EQ(rs[0].IP, "fd77::");
  EXPECT_EQ(rs[2].IP, "fd77::2");
  EXPECT_EQ(rs[2].Method, "icmp");
  EXPECT_EQ(rs[2].Hostname, "six.lab");
  EXPECT_EQ(rs[3].Method, "tcp");
  EXPECT_FALSE(rs[9].Alive);
}

TEST_F(Lab, SweepOfLoopbackSlash16) {
  // Inside a namespace every address of 127.0.0.0/8 answers through lo.
  ASSERT_TRUE(sh("ip -n " + ns("s") + " link set lo up"));
  testutil::TempDir dir;
  auto db = *db::Database::Open(dir.file("big.db"));
  ASSERT_TRUE(db->exec("INSERT INTO subnets (cidr, created_at) VALUES ('127.0.0.0/16', 0)"));
  auto logger = std::make_shared<core::Logger>([](std::string_view) {});
  inNetns(ns("s"), [&] {
    auto icmp = scan::NewICMP(logger);
    ASSERT_TRUE(icmp);
    auto addrs = *scan::enumerateIPs("127.0.0.0/16");
    const auto t0 = std::chrono::steady_clock::now();
    auto got = (*icmp)->Sweep({}, addrs, 1500ms);
    const auto t1 = std::chrono::steady_clock::now();
    // Within a fresh namespace every loopback address answers. A /16 holds 65536 addresses, so
    // 65534 replies remain without the network and broadcast addresses.
    EXPECT_EQ(got.size(), 65534u);
    std::printf("sweep of 127.0.0.0/16: %zu replies in %.2f s\n", got.size(),
                std::chrono::duration<double>(t1 - t0).count());

    auto scanner = scan::NewScanner(logger);
    // Name lookups are aimed at the namespace's own loopback, so none leave it.
    scan::setResolverServers("127.0.0.1:9");
    const auto t2 = std::chrono::steady_clock::now();
    auto r = scanner->Scan({}, "127.0.0.0/16");
    const auto t3 = std::chrono::steady_clock::now();
    ASSERT_TRUE(r);
    ASSERT_TRUE(scan::storeResults({}, *db, 1, *r));
    const auto t4 = std::chrono::steady_clock::now();
    scan::setResolverServers("");
    // The timings are printed for reading only; no bound is asserted on them.
    std::printf("Scan of 127.0.0.0/16: %.2f s; storeResults: %.2f s\n",
                std::chrono::duration<double>(t3 - t2).count(),
                std::chrono::duration<double>(t4 - t3).count());
  });
  // The full scan stores all 65534 answering addresses as up.
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM hosts WHERE status = 'up'"), 65534);
}
