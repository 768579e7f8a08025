/*
 * Checks how db::Database opens files. A new file gets the whole schema, while an older layout is
 * migrated by adding columns and keeping its rows. Failures name the step that failed, and
 * foreign-key cascades work. A lease run under a stop token is interrupted when the token fires.
 * Each connection handed out by acquire() has foreign keys on, the WAL journal and a 5000 ms busy
 * timeout.
 */
#include "db/db.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.h"

using namespace netroster;
using testutil::TempDir;

namespace {

// Returns a table's column names in declaration order; a table that does not exist gives an empty
// list.
std::vector<std::string> columns(db::Database& d, const std::string& table) {
  auto l = d.acquire();
  auto st = (*l)->prepareOnce("SELECT name FROM pragma_table_info('" + table + "')");
  std::vector<std::string> out;
  while (*st->step()) out.push_back(st->getText(0));
  return out;
}

// The oldest layout of the file: no scan stamps, no tags, no display columns.
const char* kOldSchema = R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE sessions (token TEXT PRIMARY KEY, user_id INTEGER NOT NULL, expires_at INTEGER NOT NULL,
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE);
CREATE TABLE subnets (id INTEGER PRIMARY KEY AUTOINCREMENT, cidr TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '', scan_enabled INTEGER NOT NULL DEFAULT 1,
  scan_interval_sec INTEGER NOT NULL DEFAULT 300, created_at INTEGER NOT NULL);
CREATE TABLE hosts (id INTEGER PRIMARY KEY AUTOINCREMENT, subnet_id INTEGER NOT NULL, ip TEXT NOT NULL,
  mac TEXT NOT NULL DEFAULT '', hostname_dns TEXT NOT NULL DEFAULT '',
  hostname_override TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'unknown',
  first_seen INTEGER, last_seen INTEGER, comments TEXT NOT NULL DEFAULT '',
  UNIQUE (subnet_id, ip), FOREIGN KEY (subnet_id) REFERENCES subnets(id) ON DELETE CASCADE);
CREATE TABLE scan_events (id INTEGER PRIMARY KEY AUTOINCREMENT, host_id INTEGER NOT NULL,
  ts INTEGER NOT NULL, event TEXT NOT NULL, details TEXT NOT NULL DEFAULT '',
  FOREIGN KEY (host_id) REFERENCES hosts(id) ON DELETE CASCADE);
INSERT INTO users (username, password_hash, created_at) VALUES ('old', 'x', 1);
INSERT INTO subnets (cidr, name, created_at) VALUES ('10.0.0.0/24', 'lab', 1);
INSERT INTO hosts (subnet_id, ip, status) VALUES (1, '10.0.0.5', 'up');
INSERT INTO scan_events (host_id, ts, event) VALUES (1, 5, 'new');
)sql";

}  // namespace

TEST(Database, NewFileGetsTheWholeSchema) {
  TempDir dir;
  auto d = db::Database::Open(dir.file("new.db"));
  ASSERT_TRUE(d) << d.error().msg;
  // In a new file the scan stamp columns come before created_at; a migrated file has them after,
  // because added columns are appended.
  EXPECT_EQ(columns(**d, "subnets"),
            (std::vector<std::string>{"id", "cidr", "name", "scan_enabled", "scan_interval_sec",
                                      "last_scan_at", "last_scan_err", "created_at"}));
  // Seven columns are the four of the old layout plus the three ui_ columns the migration test
  // reads.
  EXPECT_EQ(columns(**d, "users").size(), 7u);
  EXPECT_EQ(columns(**d, "settings"), (std::vector<std::string>{"key", "value"}));
  // Every connection carries the settings.
  auto l1 = (*d)->acquire();
  auto l2 = (*d)->acquire();
  for (auto* l : {&*l1, &*l2}) {
    auto st = (*l)->prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->getInt(0), 1);
    auto jm = (*l)->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*jm->step());
    EXPECT_EQ(jm->getText(0), "wal");
    auto bt = (*l)->prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(*bt->step());
    EXPECT_EQ(bt->getInt(0), 5000);
  }
}

TEST(Database, OldFileGainsColumnsAndKeepsRows) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  {
    // A plain Conn writes the old layout and is closed at the end of the block, before Database
    // opens the file.
    auto c = db::Conn::open(path);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execScript(kOldSchema));
  }
  // The second round opens an already migrated file, which must succeed without adding anything
  // twice.
  for (int round = 0; round < 2; ++round) {
    auto d = db::Database::Open(path);
    ASSERT_TRUE(d) << d.error().msg;
    auto l = (*d)->acquire();
    // The cross join of one subnet, one host and one user gives exactly one row. Old rows get the
    // added columns' defaults: last_scan_at NULL, empty error and tags, and light/normal/standard
    // for the ui_ columns. The one scan event survives.
    auto st = (*l)->prepare(
        "SELECT s.last_scan_at IS NULL, s.last_scan_err, h.tags, u.ui_theme, u.ui_layout, "
        "u.ui_density, "
        "(SELECT COUNT(*) FROM scan_events) FROM subnets s, hosts h, users u");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->getInt(0), 1);
    EXPECT_EQ(st->getText(1), "");
    EXPECT_EQ(st->getText(2), "");
    EXPECT_EQ(st->getText(3), "light");
    EXPECT_EQ(st->getText(4), "normal");
    EXPECT_EQ(st->getText(5), "standard");
    EXPECT_EQ(st->getInt(6), 1);
  }
}

TEST(Database, FailuresNameTheirStep) {
  TempDir dir;
  // The parent folders do not exist, so the open fails with SQLite's own message and no step
  // prefix.
  auto missing = db::Database::Open(dir.file("no/such/folder/x.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "unable to open database file");

  // A view where a table should be makes the migration fail for real.
  const std::string path = dir.file("view.db");
  {
    auto c = db::Conn::open(path);
    ASSERT_TRUE(
        (*c)->execScript("CREATE TABLE real_subnets (id INTEGER); CREATE VIEW subnets AS SELECT id "
                         "FROM real_subnets;"));
  }
  // The message quotes the failing ALTER statement, then SQLite's error text.
  auto bad = db::Database::Open(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg,
            "migrate (\"ALTER TABLE subnets ADD COLUMN last_scan_at INTEGER\"): Cannot add a "
            "column to a view");

  // A schema statement that cannot run names the schema step.
  const std::string path2 = dir.file("index.db");
  {
    auto c = db::Conn::open(path2);
    // An existing hosts table without the expected columns makes a schema statement fail. Only the
    // prefix is checked, since the rest is SQLite's text.
    ASSERT_TRUE((*c)->execScript("CREATE TABLE hosts (x INTEGER);"));
  }
  auto bad2 = db::Database::Open(path2);
  ASSERT_FALSE(bad2);
  EXPECT_TRUE(bad2.error().msg.starts_with("apply schema: ")) << bad2.error().msg;
}

TEST(Database, CascadesAndInterrupt) {
  TempDir dir;
  auto d = *db::Database::Open(dir.file("c.db"));
  // Deleting the subnet removes its host and the host's event; this chain needs foreign keys on
  // for the connection.
  ASSERT_TRUE(d->exec("INSERT INTO subnets (cidr, created_at) VALUES ('10.0.0.0/24', 0)"));
  ASSERT_TRUE(d->exec("INSERT INTO hosts (subnet_id, ip) VALUES (1, '10.0.0.1')"));
  ASSERT_TRUE(d->exec("INSERT INTO scan_events (host_id, ts, event) VALUES (1, 0, 'new')"));
  ASSERT_TRUE(d->exec("DELETE FROM subnets WHERE id = 1"));
  EXPECT_EQ(**d->queryInt("SELECT COUNT(*) FROM scan_events"), 0);

  // A statement running under a stop token is interrupted when it fires.
  std::stop_source stop;
  auto l = d->acquire();
  l->runUnder(stop.get_token());
  // The stop fires after 100 ms while the query below is running.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  // The recursive CTE has no stop condition, so only the interrupt ends it.
  auto r = (*l)->exec(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c");
  t.join();
  // The interrupt surfaces as a failed exec with the text "interrupted".
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "interrupted");
  // Once fired, further statements fail without running.
  EXPECT_FALSE((*l)->exec("SELECT 1"));
}
