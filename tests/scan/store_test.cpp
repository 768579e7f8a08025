// Reconciliation of scan results with the stored hosts, on a real file.
#include "scan/store.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

using namespace netroster;
using namespace netroster::scan;

namespace {

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    db = *db::Database::Open(dir.file("s.db"));
    ASSERT_TRUE(db->exec("INSERT INTO subnets (cidr, created_at) VALUES ('10.0.0.0/24', 0)"));
  }
  netroster::Result<void> store(std::vector<scan::Result> rs) {
    return storeResults({}, *db, 1, rs);
  }
  // "ip status mac dns" per host, in address order.
  std::vector<std::string> hosts() {
    auto l = db->acquire();
    auto st = (*l)->prepare("SELECT ip, status, mac, hostname_dns FROM hosts ORDER BY id");
    std::vector<std::string> out;
    while (*st->step()) {
      out.push_back(st->getText(0) + " " + st->getText(1) + " " + st->getText(2) + " " +
                    st->getText(3));
    }
    return out;
  }
  // "ip event details" per event, oldest first, from event id `after`.
  std::vector<std::string> events(int64_t after = 0) {
    auto l = db->acquire();
    auto st = (*l)->prepare(
        "SELECT h.ip, e.event, e.details FROM scan_events e JOIN hosts h ON h.id = e.host_id WHERE "
        "e.id > ? "
        "ORDER BY e.id");
    st->bind(1, after);
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->getText(0) + " " + st->getText(1) + " " + st->getText(2));
    return out;
  }
  int64_t lastEvent() {
    return db->queryInt("SELECT COALESCE(MAX(id), 0) FROM scan_events")->value_or(0);
  }

  testutil::TempDir dir;
  std::shared_ptr<db::Database> db;
};

scan::Result alive(const char* ip, const char* method, const char* mac = "",
                   const char* name = "") {
  return scan::Result{ip, true, mac, name, method};
}

}  // namespace

TEST_F(Store, LifecycleOfHosts) {
  ASSERT_TRUE(
      store({alive("10.0.0.1", "icmp"), scan::Result{"10.0.0.2", false, "aa:aa:aa:aa:aa:aa"},
             alive("10.0.0.5", "arp")}));
  EXPECT_EQ(hosts(), (std::vector<std::string>{"10.0.0.1 up  ", "10.0.0.5 up  "}));
  EXPECT_EQ(events(), (std::vector<std::string>{"10.0.0.1 new icmp", "10.0.0.5 new arp"}));
  EXPECT_EQ(
      **db->queryInt("SELECT COUNT(DISTINCT first_seen) + COUNT(DISTINCT last_seen) FROM hosts"),
      2);

  // Down once, then nothing more for it.
  auto mark = lastEvent();
  ASSERT_TRUE(store({alive("10.0.0.1", "icmp")}));
  EXPECT_EQ(events(mark), (std::vector<std::string>{"10.0.0.5 down "}));
  mark = lastEvent();
  ASSERT_TRUE(store({alive("10.0.0.1", "icmp")}));
  EXPECT_TRUE(events(mark).empty());

  // Back up by tcp with a MAC learned (no event) and a name learned.
  ASSERT_TRUE(
      store({alive("10.0.0.1", "icmp", "aa:bb:cc:00:00:01", "nas.lan"), alive("10.0.0.5", "tcp")}));
  EXPECT_EQ(events(mark), (std::vector<std::string>{"10.0.0.5 up tcp"}));
  mark = lastEvent();

  // Empty values never wipe stored ones; changes give events in order.
  ASSERT_TRUE(store({alive("10.0.0.1", "icmp"), alive("10.0.0.5", "tcp")}));
  EXPECT_TRUE(events(mark).empty());
  EXPECT_EQ(hosts()[0], "10.0.0.1 up aa:bb:cc:00:00:01 nas.lan");
  ASSERT_TRUE(store({alive("10.0.0.1", "icmp", "aa:bb:cc:00:00:02", "nas2.lan")}));
  EXPECT_EQ(events(mark), (std::vector<std::string>{
                              "10.0.0.1 mac_changed aa:bb:cc:00:00:01 -> aa:bb:cc:00:00:02",
                              "10.0.0.1 hostname_changed nas.lan -> nas2.lan", "10.0.0.5 down "}));
  mark = lastEvent();
  // Return with a new MAC and name: up, mac_changed, hostname_changed.
  ASSERT_TRUE(db->exec(
      "UPDATE hosts SET mac = 'aa:aa:aa:aa:aa:01', hostname_dns = 'old' WHERE ip = '10.0.0.5'"));
  ASSERT_TRUE(
      store({alive("10.0.0.1", "icmp"), alive("10.0.0.5", "arp", "aa:aa:aa:aa:aa:02", "new")}));
  EXPECT_EQ(events(mark),
            (std::vector<std::string>{"10.0.0.5 up arp",
                                      "10.0.0.5 mac_changed aa:aa:aa:aa:aa:01 -> aa:aa:aa:aa:aa:02",
                                      "10.0.0.5 hostname_changed old -> new"}));
  EXPECT_EQ(**db->queryInt("SELECT COUNT(DISTINCT ts) FROM scan_events WHERE id > ?", mark), 1);

  // All down; annotations untouched by scans; "unknown" goes down too.
  ASSERT_TRUE(db->exec("UPDATE hosts SET comments = 'keep', tags = 't', hostname_override = 'o'"));
  ASSERT_TRUE(db->exec("INSERT INTO hosts (subnet_id, ip) VALUES (1, '10.0.0.9')"));
  mark = lastEvent();
  ASSERT_TRUE(store({}));
  EXPECT_EQ(events(mark).size(), 3u);
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM hosts WHERE comments = 'keep' AND tags = 't'"), 2);
}

TEST_F(Store, AFailureLeavesNoTrace) {
  ASSERT_TRUE(store({alive("10.0.0.1", "icmp")}));
  // A trigger makes the event insert fail for one host mid-transaction.
  ASSERT_TRUE(
      db->exec("CREATE TRIGGER boom BEFORE INSERT ON scan_events WHEN NEW.details = 'boom' "
               "BEGIN SELECT RAISE(ABORT, 'boom'); END"));
  auto r = store({alive("10.0.0.2", "icmp"), alive("10.0.0.3", "boom")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "boom");
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM hosts"), 1);
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM scan_events"), 1);
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM hosts WHERE status = 'up'"), 1);
  // A stopped scan writes nothing.
  std::stop_source stop;
  stop.request_stop();
  std::vector<scan::Result> rs = {alive("10.0.0.4", "icmp")};
  EXPECT_FALSE(storeResults(stop.get_token(), *db, 1, rs));
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM hosts"), 1);
}
