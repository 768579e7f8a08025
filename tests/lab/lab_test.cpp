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

bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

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
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << ns;
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    fn();
  });
  t.join();
}

class Lab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; lab tests skipped";
    prefix_ = "nrl" + std::to_string(getpid() % 100000);
    if (!sh("ip netns add " + ns("s")))
      GTEST_SKIP() << "cannot make network namespaces here (ip netns add failed)";
    made_.push_back(ns("s"));
  }
  void TearDown() override {
    for (const auto& n : made_) sh("ip netns del " + n);
  }
  std::string ns(const std::string& n) const { return prefix_ + n; }
  bool add(const std::string& n) {
    if (!sh("ip netns add " + ns(n))) return false;
    made_.push_back(ns(n));
    return sh("ip -n " + ns(n) + " link set lo up");
  }

  std::string prefix_;
  std::vector<std::string> made_;
};

}  // namespace

TEST_F(Lab, FindsHostsByEveryMethod) {
  const std::string S = ns("s");
  ASSERT_TRUE(sh("ip -n " + S + " link set lo up"));
  ASSERT_TRUE(sh("ip -n " + S + " link add br0 type bridge"));
  ASSERT_TRUE(sh("ip -n " + S + " addr add 10.77.0.1/28 dev br0"));
  ASSERT_TRUE(sh("ip -n " + S + " link set br0 up"));
  // h1 answers ping; h2 ignores ping but listens on a port; h3 answers neither.
  const char* hosts[] = {"h1", "h2", "h3"};
  std::map<std::string, std::string> macs;
  for (int i = 0; i < 3; ++i) {
    const std::string h = hosts[i], H = ns(h), ip = "10.77.0." + std::to_string(i + 2);
    ASSERT_TRUE(add(h));
    ASSERT_TRUE(sh("ip -n " + S + " link add v" + h + " type veth peer name eth0 netns " + H));
    ASSERT_TRUE(sh("ip -n " + S + " link set v" + h + " master br0 up"));
    ASSERT_TRUE(sh("ip -n " + H + " addr add " + ip + "/28 dev eth0"));
    ASSERT_TRUE(sh("ip -n " + H + " link set eth0 up"));
    if (h != "h1") {
      ASSERT_TRUE(sh("ip netns exec " + H + " sysctl -qw net.ipv4.icmp_echo_ignore_all=1"));
    }
    macs[ip] = out("ip -n " + H + " -br link show eth0 | awk '{print $3}'");
  }
  std::this_thread::sleep_for(1500ms);  // let the bridge ports forward

  // h2's listener, created inside its namespace.
  int listener = -1;
  uint16_t port = 0;
  inNetns(ns("h2"), [&] {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(listener, 16);
    socklen_t l = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  });

  testutil::TempDir dir;
  auto db = *db::Database::Open(dir.file("lab.db"));
  ASSERT_TRUE(db->exec("INSERT INTO subnets (cidr, created_at) VALUES ('10.77.0.0/28', 0)"));
  auto logger = std::make_shared<core::Logger>([](std::string_view) {});
  std::vector<scan::Result> first, second;
  inNetns(S, [&] {
    auto scanner = scan::NewScanner(logger);
    ASSERT_TRUE(scanner->ICMPAvailable());
    scanner->TCPPorts = {port};
    scanner->Timeout = 500ms;
    // The lab's name server, on the scanning namespace's loopback.
    testutil::Responder dns;
    dns.ptr["2.0.77.10.in-addr.arpa"] = "alpha.lab";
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
  close(listener);
  ASSERT_EQ(first.size(), 14u);
  auto find = [](const std::vector<scan::Result>& rs, const std::string& ip) {
    for (const auto& r : rs) {
      if (r.IP == ip) return r;
    }
    return scan::Result{};
  };
  EXPECT_EQ(find(first, "10.77.0.2").Method, "icmp");
  EXPECT_EQ(find(first, "10.77.0.3").Method, "tcp");
  EXPECT_EQ(find(first, "10.77.0.4").Method, "arp");
  for (const char* ip : {"10.77.0.2", "10.77.0.3", "10.77.0.4"}) {
    EXPECT_EQ(find(first, ip).MAC, macs[ip]) << ip;
  }
  EXPECT_FALSE(find(first, "10.77.0.9").Alive);
  EXPECT_EQ(find(first, "10.77.0.2").Hostname, "alpha.lab");
  EXPECT_EQ(find(first, "10.77.0.3").Hostname, "");
  EXPECT_EQ(find(first, "10.77.0.4").Hostname, "gamma.lab");
  EXPECT_FALSE(find(second, "10.77.0.2").Alive);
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
  ASSERT_TRUE(sh("ip -n " + S + " link set lo up"));
  ASSERT_TRUE(sh("ip -n " + S + " link add br0 type bridge"));
  ASSERT_TRUE(sh("ip -n " + S + " addr add fd77::1/120 dev br0 nodad"));
  ASSERT_TRUE(sh("ip -n " + S + " link set br0 up"));
  // h1 answers echo requests; h2 ignores them but listens on a port.
  const char* hosts[] = {"h1", "h2"};
  for (int i = 0; i < 2; ++i) {
    const std::string h = hosts[i], H = ns(h);
    ASSERT_TRUE(add(h));
    ASSERT_TRUE(sh("ip -n " + S + " link add v" + h + " type veth peer name eth0 netns " + H));
    ASSERT_TRUE(sh("ip -n " + S + " link set v" + h + " master br0 up"));
    ASSERT_TRUE(
        sh("ip -n " + H + " addr add fd77::" + std::to_string(i + 2) + "/120 dev eth0 nodad"));
    ASSERT_TRUE(sh("ip -n " + H + " link set eth0 up"));
  }
  ASSERT_TRUE(sh("ip netns exec " + ns("h2") + " sysctl -qw net.ipv6.icmp.echo_ignore_all=1"));
  std::this_thread::sleep_for(1500ms);
  int listener = -1;
  uint16_t port = 0;
  inNetns(ns("h2"), [&] {
    listener = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(listener, 16);
    socklen_t l = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin6_port);
  });
  auto logger = std::make_shared<core::Logger>([](std::string_view) {});
  std::vector<scan::Result> rs;
  inNetns(S, [&] {
    auto scanner = scan::NewScanner(logger);
    ASSERT_TRUE(scanner->ICMPAvailable());
    scanner->TCPPorts = {port};
    scanner->Timeout = 500ms;
    testutil::Responder dns;
    dns.ptr["2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.7.7.d.f.ip6.arpa"] = "six.lab";
    scan::setResolverServers("127.0.0.1:" + std::to_string(dns.port));
    auto r = scanner->Scan({}, "fd77::/120");
    scan::setResolverServers("");
    ASSERT_TRUE(r);
    rs = *r;
  });
  close(listener);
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
    EXPECT_EQ(got.size(), 65534u);
    std::printf("sweep of 127.0.0.0/16: %zu replies in %.2f s\n", got.size(),
                std::chrono::duration<double>(t1 - t0).count());

    auto scanner = scan::NewScanner(logger);
    scan::setResolverServers("127.0.0.1:9");
    const auto t2 = std::chrono::steady_clock::now();
    auto r = scanner->Scan({}, "127.0.0.0/16");
    const auto t3 = std::chrono::steady_clock::now();
    ASSERT_TRUE(r);
    ASSERT_TRUE(scan::storeResults({}, *db, 1, *r));
    const auto t4 = std::chrono::steady_clock::now();
    scan::setResolverServers("");
    std::printf("Scan of 127.0.0.0/16: %.2f s; storeResults: %.2f s\n",
                std::chrono::duration<double>(t3 - t2).count(),
                std::chrono::duration<double>(t4 - t3).count());
  });
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM hosts WHERE status = 'up'"), 65534);
}
