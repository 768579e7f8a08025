// The scheduler with a scanner of the test's own and short periods.
#include "scan/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.h"

using namespace netroster;
using namespace netroster::scan;
using namespace std::chrono_literals;

namespace {

// Finds .1 alive in every IPv4 subnet; can be made slow; counts its scans.
class TestScanner : public Scanner {
 public:
  std::atomic<int> scans{0};
  std::chrono::milliseconds slow{0};
  netroster::Result<std::vector<scan::Result>> Scan(std::stop_token stop,
                                                    const std::string& cidr) override {
    ++scans;
    auto addrs = enumerateIPs(cidr);
    if (!addrs) return std::unexpected(addrs.error());
    std::vector<scan::Result> out;
    for (const auto& a : *addrs) out.push_back(scan::Result{formatIP(a)});
    out[0].Alive = true;
    out[0].Method = "icmp";
    const auto end = std::chrono::steady_clock::now() + slow;
    while (std::chrono::steady_clock::now() < end && !stop.stop_requested())
      std::this_thread::sleep_for(2ms);
    return out;
  }
};

struct Fixture {
  testutil::TempDir dir;
  std::shared_ptr<db::Database> db = *db::Database::Open(dir.file("s.db"));
  std::vector<std::string> lines;
  std::mutex mu;
  std::shared_ptr<core::Logger> log = std::make_shared<core::Logger>([this](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  std::shared_ptr<TestScanner> scanner = std::make_shared<TestScanner>();
  bool logged(const std::string& s) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
  int64_t add(const std::string& cidr, int enabled = 1) {
    EXPECT_TRUE(db->exec("INSERT INTO subnets (cidr, scan_enabled, created_at) VALUES (?, ?, 0)",
                         cidr, enabled));
    return **db->queryInt("SELECT id FROM subnets WHERE cidr = ?", cidr);
  }
};

}  // namespace

TEST(Scheduler, PassesAndTriggers) {
  Fixture f;
  const int64_t on = f.add("10.0.0.0/24");
  const int64_t off = f.add("10.0.1.0/30", 0);
  const int64_t big = f.add("10.0.0.0/8");
  Scheduler s(f.db, f.scanner, f.log, 100ms);
  s.pass({});
  EXPECT_EQ(f.scanner->scans,
            2);  // the enabled /24 and /8 (which fails); the disabled one is not picked
  EXPECT_TRUE(f.logged("msg=\"scan done\" subnet_id=" + std::to_string(on) +
                       " cidr=10.0.0.0/24 alive=1 total=254 took="));
  EXPECT_TRUE(f.logged("msg=\"scan failed\" subnet_id=" + std::to_string(big)));
  EXPECT_TRUE(f.logged("alive=0 total=0 took="));
  EXPECT_TRUE(f.logged("err=\"prefix /8 too large (max /16 for this family)\""));
  auto l = f.db->acquire();
  auto st =
      (*l)->prepare("SELECT last_scan_at IS NOT NULL, last_scan_err FROM subnets WHERE id = ?");
  ASSERT_TRUE(*st->bind(1, big).step());
  EXPECT_EQ(st->getInt(0), 1);
  EXPECT_EQ(st->getText(1), "prefix /8 too large (max /16 for this family)");
  // Scanned subnets are not due again within their interval.
  s.pass({});
  EXPECT_EQ(f.scanner->scans, 2);
  // A disabled subnet still scans on trigger; a deleted one logs load subnet.
  s.scanSubnet({}, off);
  EXPECT_EQ(f.scanner->scans, 3);
  s.scanSubnet({}, 999);
  EXPECT_TRUE(f.logged("level=ERROR msg=\"load subnet\" id=999 err="));
}

TEST(Scheduler, TriggerQueueNeverBlocks) {
  Fixture f;
  Scheduler s(f.db, f.scanner, f.log, 100ms);
  for (int i = 0; i < 40; ++i) s.Trigger(i);
  EXPECT_EQ(s.queued(), 32u);
}

TEST(Scheduler, RunServesTriggersAndStops) {
  Fixture f;
  const int64_t id = f.add("10.0.0.0/30", 0);
  f.add("10.0.2.0/30");
  f.add("10.0.3.0/30");
  f.scanner->slow = 300ms;
  Scheduler s(f.db, f.scanner, f.log, 50ms);
  std::stop_source stop;
  std::thread t([&] { s.Run(stop.get_token()); });
  s.Trigger(id);
  // Stop while the first pass is scanning: no further subnet starts, and the
  // interrupted scan writes nothing.
  for (int i = 0; i < 500 && f.scanner->scans == 0; ++i) std::this_thread::sleep_for(2ms);
  stop.request_stop();
  t.join();
  EXPECT_EQ(f.scanner->scans, 1);
  EXPECT_EQ(**f.db->queryInt("SELECT COUNT(*) FROM hosts"), 0);
  EXPECT_EQ(**f.db->queryInt("SELECT COUNT(*) FROM subnets WHERE last_scan_at IS NOT NULL"), 0);

  // Without a stop, a trigger is served as soon as the scheduler is idle.
  f.scanner->slow = 0ms;
  std::stop_source stop2;
  std::thread t2([&] { s.Run(stop2.get_token()); });
  for (int i = 0; i < 200 && **f.db->queryInt(
                                 "SELECT COUNT(*) FROM subnets WHERE last_scan_at IS NOT NULL") < 3;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(**f.db->queryInt("SELECT COUNT(*) FROM subnets WHERE last_scan_at IS NOT NULL"), 3);
  stop2.request_stop();
  t2.join();
}
