// The pages and actions over real HTTP with a real database.
#include <gtest/gtest.h>

#include "support/app_fixture.h"

using namespace testutil;

class Pages : public AppFixture {};

// Every create answers 303, and only the Location header shows whether the CIDR was accepted. A
// host address with a prefix is stored as written, checked on the line after the loop. A missing
// prefix, an IPv4 prefix above 32, a leading space or an empty string is rejected.
TEST_F(Pages, SubnetCreateRules) {
  auto c = signedIn();
  struct Case {
    std::string cidr;
    bool ok;
  } cases[] = {{"192.168.1.7/24", true},
               {"192.168.1.0/24", true},
               {"2001:db8::/64", true},
               {"192.168.1.0", false},
               {"192.168.1.0/33", false},
               {" 10.0.0.0/8", false},
               {"", false}};
  for (const auto& k : cases) {
    auto r = c.post("/subnets", {{"cidr", k.cidr}, {"name", "n"}, {"scan_interval_sec", "300"}});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), k.ok ? "/subnets" : "/subnets?err=invalid_cidr") << k.cidr;
  }
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM subnets WHERE cidr = '192.168.1.7/24'"), 1);
  auto r = c.post("/subnets", {{"cidr", "192.168.1.0/24"}});
  EXPECT_EQ(r.header("Location"), "/subnets?err=insert_failed");
  EXPECT_NE(
      c.get("/subnets?err=insert_failed").body.find("failed to save subnet (duplicate CIDR?)"),
      std::string::npos);
  EXPECT_NE(c.get("/subnets?err=invalid_cidr").body.find("<div class=\"flash\">invalid CIDR</div>"),
            std::string::npos);
  // An unrecognised err code renders no flash at all.
  EXPECT_EQ(c.get("/subnets?err=bogus").body.find("class=\"flash\""), std::string::npos);

  // Intervals on create and on edit.
  struct Interval {
    std::string in;
    int64_t create, edit;
  } iv[] = {{"", 300, 30},
            {"abc", 300, 30},
            {"29", 300, 30},
            {"30", 30, 30},
            {"86401", 86400, 86400},
            {"-5", 300, 30},
            {std::string(30, '9'), 86400, 86400}};
  int n = 0;
  for (const auto& k : iv) {
    const std::string cidr = "10.9." + std::to_string(n++) + ".0/24";
    c.post("/subnets", {{"cidr", cidr}, {"scan_interval_sec", k.in}});
    EXPECT_EQ(**db->queryInt("SELECT scan_interval_sec FROM subnets WHERE cidr = ?", cidr),
              k.create)
        << k.in;
    const int64_t id = **db->queryInt("SELECT id FROM subnets WHERE cidr = ?", cidr);
    r = c.post("/subnets/" + std::to_string(id) + "/edit",
               {{"name", "x"}, {"scan_interval_sec", k.in}});
    EXPECT_EQ(r.header("Location"), "/subnets/" + std::to_string(id));
    EXPECT_EQ(**db->queryInt("SELECT scan_interval_sec FROM subnets WHERE id = ?", id), k.edit)
        << k.in;
  }
  // A 101-byte name whose last two bytes are one character: 99 bytes stored.
  c.post("/subnets", {{"cidr", "10.8.0.0/24"}, {"name", std::string(99, 'n') + "é"}});
  // 99 'n' plus the two-byte é is 101 bytes. Cutting at 100 would split é, so it is dropped whole
  // and 99 bytes remain.
  EXPECT_EQ(
      **db->queryInt("SELECT LENGTH(CAST(name AS BLOB)) FROM subnets WHERE cidr = '10.8.0.0/24'"),
      99);
}

TEST_F(Pages, SubnetActionsAndPathIDs) {
  auto c = signedIn();
  // A non-numeric id in the path is a 404 for edit, toggle and scan alike, and for the page
  // itself. An unknown numeric id is also 404.
  for (const char* a : {"edit", "toggle", "scan"}) {
    EXPECT_EQ(c.post(std::string("/subnets/abc/") + a, {}).status, 404) << a;
  }
  EXPECT_EQ(c.get("/subnets/abc").status, 404);
  EXPECT_EQ(c.get("/subnets/999").status, 404);
  // One subnet kept by id plus six more, so seven rows exist before the deletes.
  const int64_t id = addSubnet("10.0.0.0/24");
  for (int i = 2; i <= 7; ++i) addSubnet("10.0." + std::to_string(i) + ".0/24");
  // Delete behaves differently: a non-numeric id redirects back to the list and removes nothing,
  // so the count stays at 7.
  auto r = c.post("/subnets/abc/delete", {});
  EXPECT_EQ(r.header("Location"), "/subnets");
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM subnets"), 7);
  // The id "007" reads as 7, so the row with id 7 is deleted.
  c.post("/subnets/007/delete", {});
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM subnets WHERE id = 7"), 0);
  // Toggle twice; a foreign redirect falls back to the list.
  c.post("/subnets/" + std::to_string(id) + "/toggle", {});
  // The first toggle turns scan_enabled from 1 to 0 and the second turns it back to 1. The second
  // toggle's "//evil.example" redirect leaves the site, so /subnets is used instead.
  EXPECT_EQ(**db->queryInt("SELECT scan_enabled FROM subnets WHERE id = ?", id), 0);
  r = c.post("/subnets/" + std::to_string(id) + "/toggle", {{"redirect", "//evil.example"}});
  EXPECT_EQ(r.header("Location"), "/subnets");
  EXPECT_EQ(**db->queryInt("SELECT scan_enabled FROM subnets WHERE id = ?", id), 1);
  r = c.post("/subnets/" + std::to_string(id) + "/scan", {});
  EXPECT_EQ(r.header("Location"), "/subnets/" + std::to_string(id) + "?scan=queued");
  // The scan action only queues work: one job waits on the scheduler, and the subnet page shows a
  // notice for scan=queued.
  EXPECT_EQ(scheduler->queued(), 1u);
  EXPECT_NE(c.get(r.header("Location")).body.find("Scan queued. Refresh the page"),
            std::string::npos);
  // The notice appears only for the exact lowercase value "queued".
  EXPECT_EQ(c.get("/subnets/" + std::to_string(id) + "?scan=QUEUED").body.find("Scan queued."),
            std::string::npos);
}

TEST_F(Pages, HostTableOrderBulkAndEscaping) {
  auto c = signedIn();
  const int64_t sid = addSubnet("10.0.0.0/24", "<img src=x onerror=alert(1)>");
  const int64_t other = addSubnet("10.1.0.0/24");
  const int64_t h100 = addHost(sid, "10.0.0.100");
  const int64_t h9 = addHost(sid, "10.0.0.9");
  const int64_t h10 = addHost(sid, "10.0.0.10", "down");
  const int64_t foreign = addHost(other, "10.1.0.1");
  ASSERT_TRUE(
      db->exec("UPDATE hosts SET hostname_override = ?, comments = ?, tags = ? WHERE id = ?",
               "\"><script>alert(1)</script>", "<b>c</b>", "<i>t</i> ok", h9));
  auto r = c.get("/subnets/" + std::to_string(sid));
  ASSERT_EQ(r.status, 200);
  // Rows sort by address value, .9 then .10 then .100, though hosts were added as 100, 9, 10.
  // Plain text order would put .10 first and .9 last.
  const auto p9 = r.body.find("<code>10.0.0.9</code>"), p10 = r.body.find("<code>10.0.0.10</code>"),
             p100 = r.body.find("<code>10.0.0.100</code>");
  EXPECT_LT(p9, p10);
  EXPECT_LT(p10, p100);
  // The markup put in the subnet name, override, comments and tags never reaches the page
  // unescaped.
  EXPECT_EQ(r.body.find("<script>alert"), std::string::npos);
  EXPECT_EQ(r.body.find("<img src=x"), std::string::npos);
  EXPECT_EQ(r.body.find("<b>c</b>"), std::string::npos);
  EXPECT_NE(r.body.find("<title>Hosts — 10.0.0.0/24 — netroster</title>"), std::string::npos);
  EXPECT_NE(r.body.find("class=\"host-row status-down\""), std::string::npos);

  const std::string bulk = "/subnets/" + std::to_string(sid) + "/hosts/bulk";
  // set_tags collapses the runs of spaces to "web db". The "x" id is skipped and the other
  // subnet's host is untouched, so exactly one row gets the tags.
  r = c.post(bulk, {{"action", "set_tags"},
                    {"tags", "  web   db  "},
                    {"host_ids", std::to_string(h100)},
                    {"host_ids", "x"},
                    {"host_ids", std::to_string(foreign)}});
  EXPECT_EQ(r.header("Location"), "/subnets/" + std::to_string(sid));
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM hosts WHERE tags = 'web db'"), 1);
  // The capitalised action "Delete" is not recognised, and a delete listing only "x" has no valid
  // id. Neither removes anything, so 4 hosts remain.
  c.post(bulk, {{"action", "Delete"}, {"host_ids", std::to_string(h100)}});
  c.post(bulk, {{"action", "delete"}, {"host_ids", "x"}});
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM hosts"), 4);
  // Duplicate, non-numeric and foreign ids are tolerated. Only h10 goes, and the host from the
  // other subnet survives.
  c.post(bulk, {{"action", "delete"},
                {"host_ids", std::to_string(h10)},
                {"host_ids", "x"},
                {"host_ids", std::to_string(h10)},
                {"host_ids", std::to_string(foreign)}});
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM hosts"), 3);
  EXPECT_EQ(**db->queryInt("SELECT COUNT(*) FROM hosts WHERE id = ?", foreign), 1);
  // Unlike tags, a comment keeps its leading, trailing and inner spaces exactly.
  c.post(bulk, {{"action", "set_comment"},
                {"comments", " keep  spaces "},
                {"host_ids", std::to_string(h9)}});
  // queryInt returns only integers, so the text column is read with a prepared statement on a
  // leased connection.
  auto v = db->acquire();
  auto st = (*v)->prepare("SELECT comments FROM hosts WHERE id = ?");
  ASSERT_TRUE(*st->bind(1, h9).step());
  EXPECT_EQ(st->getText(0), " keep  spaces ");
}

TEST_F(Pages, HostPageAndUpdate) {
  auto c = signedIn();
  const int64_t sid = addSubnet("10.0.0.0/24");
  const int64_t h = addHost(sid, "10.0.0.5");
  // 150 events are stored, but the page lists at most 100, counted by their pills below.
  for (int i = 1; i <= 150; ++i) addEvent(h, i, "up", "icmp");
  ASSERT_TRUE(db->exec(
      "UPDATE hosts SET hostname_dns = 'nas.lan', hostname_override = 'nas' WHERE id = ?", h));
  const std::string path = "/hosts/" + std::to_string(h);
  auto r = c.get(path);
  // The title and heading prefer hostname_override over hostname_dns when both are set.
  EXPECT_NE(r.body.find("<title>nas (10.0.0.5) — netroster</title>"), std::string::npos);
  EXPECT_NE(r.body.find("<h1>nas</h1>"), std::string::npos);
  EXPECT_NE(r.body.find("Showing up to the last 100 events."), std::string::npos);
  std::size_t rows = 0;
  for (auto p = r.body.find("event-pill event-up"); p != std::string::npos;
       p = r.body.find("event-pill event-up", p + 1))
    ++rows;
  EXPECT_EQ(rows, 100u);
  EXPECT_EQ(c.get("/hosts/abc").status, 404);
  EXPECT_EQ(c.post("/hosts/999", {{"comments", "x"}}).status, 404);

  // Tags normalised and cut; the row editor (no tags field) keeps them.
  r = c.post(path, {{"hostname_override", std::string(300, 'o')},
                    {"comments", std::string(2500, 'c')},
                    {"tags", "web  \t db"},
                    {"redirect", path}});
  EXPECT_EQ(r.header("Location"), path);
  // A redirect target cannot add a header of its own.
  r = c.post(path, {{"comments", "row"}, {"redirect", "/x\r\nSet-Cookie: evil=1"}});
  // The CR and LF in the redirect each become a space. Location stays one header, and no
  // Set-Cookie appears.
  EXPECT_EQ(r.header("Location"), "/x  Set-Cookie: evil=1");
  EXPECT_TRUE(r.all("Set-Cookie").empty());
  // An absolute URL to another site is not used; the redirect falls back to the host's subnet
  // page. The empty override clears the stored one.
  r = c.post(
      path, {{"hostname_override", ""}, {"comments", "row"}, {"redirect", "https://evil.example"}});
  EXPECT_EQ(r.header("Location"), "/subnets/" + std::to_string(sid));
  auto l = db->acquire();
  auto st = (*l)->prepare("SELECT hostname_override, comments, tags FROM hosts WHERE id = ?");
  ASSERT_TRUE(*st->bind(1, h).step());
  EXPECT_EQ(st->getText(0), "");
  EXPECT_EQ(st->getText(1), "row");
  EXPECT_EQ(st->getText(2), "web db");
  r = c.get(path);
  // With the override empty, the title uses the DNS name. Once that is empty too, it falls back to
  // the bare address.
  EXPECT_NE(r.body.find("<title>nas.lan (10.0.0.5) — netroster</title>"), std::string::npos);
  ASSERT_TRUE(db->exec("UPDATE hosts SET hostname_dns = '' WHERE id = ?", h));
  r = c.get(path);
  EXPECT_NE(r.body.find("<title>10.0.0.5 — netroster</title>"), std::string::npos);
  EXPECT_NE(r.body.find("<h1>10.0.0.5</h1>"), std::string::npos);
}

TEST_F(Pages, DashboardAndFeed) {
  auto c = signedIn();
  auto r = c.get("/");
  // The empty dashboard shows prompts for adding subnets and for events, plus the banner saying
  // ICMP is disabled in this setup.
  EXPECT_NE(r.body.find("No subnets yet. <a href=\"/subnets\">Add one</a>."), std::string::npos);
  EXPECT_NE(r.body.find("<em>No events yet.</em>"), std::string::npos);
  EXPECT_NE(r.body.find("ICMP disabled — scanning uses TCP connect + neighbor table only."),
            std::string::npos);
  const int64_t sid = addSubnet("10.0.0.0/24", "lab");
  addSubnet("10.2.0.0/24");
  const int64_t a = addHost(sid, "10.0.0.1", "up");
  addHost(sid, "10.0.0.2", "up");
  addHost(sid, "10.0.0.3", "down");
  addHost(sid, "10.0.0.4", "unknown");
  const int64_t now = netroster::web::unixNow();
  // An event at now-86400+5 falls inside the last 24 hours and one at now-86401-5 falls outside,
  // so the events (24h) card reads 1.
  addEvent(a, now - 86400 + 5, "new", "icmp");
  addEvent(a, now - 86401 - 5, "up", "tcp");
  r = c.get("/");
  for (const char* card :
       {"<div class=\"card-num\">2</div><div class=\"card-label\">subnets",
        "<div class=\"card-num\">4</div><div class=\"card-label\">hosts tracked",
        "<div class=\"card-num\">2</div><div class=\"card-label\">up",
        "<div class=\"card-num\">1</div><div class=\"card-label\">down",
        "<div class=\"card-num\">1</div><div class=\"card-label\">events (24h)"}) {
    EXPECT_NE(r.body.find(card), std::string::npos) << card;
  }
  // The lab subnet's row shows 2 up out of 4 hosts, and the empty second subnet shows 0 and 0.
  EXPECT_NE(r.body.find("<td>2 <span class=\"muted\">/ 4</span></td>"), std::string::npos);
  EXPECT_NE(r.body.find("<td>0</td><td>0</td>"), std::string::npos);

  // Feed paging: 101 events in all; the dashboard shows the 10 newest.
  for (int i = 0; i < 99; ++i) addEvent(a, now, "up", i == 98 ? "newest" : "icmp");
  r = c.get("/");
  std::size_t pills = 0;
  for (auto p = r.body.find("class=\"event-pill"); p != std::string::npos;
       p = r.body.find("class=\"event-pill", p + 1)) {
    ++pills;
  }
  EXPECT_EQ(pills, 10u);
  r = c.get("/events");
  // The first /events page ends at the 100th newest event and links to the older ones with before=
  // set to that event's id.
  const int64_t hundredth =
      **db->queryInt("SELECT id FROM scan_events ORDER BY id DESC LIMIT 1 OFFSET 99");
  EXPECT_NE(r.body.find("href=\"/events?before=" + std::to_string(hundredth) + "\">older events →"),
            std::string::npos);
  // A before value of zero, a negative number or a non-number is ignored, so the first page with
  // its older link is shown.
  for (const char* q : {"?before=0", "?before=-5", "?before=abc"}) {
    EXPECT_NE(c.get(std::string("/events") + q).body.find("older events"), std::string::npos) << q;
  }
  // Only one event is older than the 100th, so that page has no further link. Below id 1 there is
  // nothing, giving the empty message.
  r = c.get("/events?before=" + std::to_string(hundredth));
  EXPECT_EQ(r.body.find("older events"), std::string::npos);
  EXPECT_NE(c.get("/events?before=1").body.find("No events yet. Scan a subnet to generate some."),
            std::string::npos);
}

TEST_F(Pages, CSVExports) {
  auto c = signedIn();
  const int64_t sid = addSubnet("fd00::/120");
  addHost(sid, "fd00::10");
  const int64_t h = addHost(sid, "fd00::9");
  ASSERT_TRUE(db->exec(
      "INSERT INTO hosts (subnet_id, ip, comments) VALUES (?, 'fd00::a', ' a,\"b\"')", sid));
  ASSERT_TRUE(
      db->exec("UPDATE hosts SET hostname_dns = 'dns', hostname_override = 'ovr' WHERE id = ?", h));
  auto r = c.get("/subnets/" + std::to_string(sid) + "/export.csv");
  EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
  // The filename comes from the CIDR with ':' and '/' each replaced by '-': "fd00::/120" becomes
  // "fd00---120".
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"subnet_fd00---120.csv\"");
  // Rows sort by address value, ::9 then ::a then ::10. The hostname column shows the override
  // when set. The comment with a leading space, comma and quotes is wrapped in quotes with inner
  // quotes doubled. A host never seen gets empty time fields.
  EXPECT_EQ(
      r.body,
      "ip,hostname,hostname_dns,hostname_override,mac,status,first_seen,last_seen,comments,tags\n"
      "fd00::9,ovr,dns,ovr,,up,1970-01-01T00:00:01Z,1970-01-01T00:00:01Z,,\n"
      "fd00::a,,,,,unknown,,,\" a,\"\"b\"\"\",\n"
      "fd00::10,,,,,up,1970-01-01T00:00:01Z,1970-01-01T00:00:01Z,,\n");
  EXPECT_EQ(c.get("/subnets/abc/export.csv").status, 404);
  EXPECT_EQ(c.get("/subnets/999/export.csv").status, 404);
  addEvent(h, 0, "new", "icmp");
  addEvent(h, 1714564800, "up", "tcp");
  // Event times are Unix seconds written in UTC, newest first, each joined with the subnet's CIDR
  // and the host's address and chosen name.
  r = c.get("/events/export.csv");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"events.csv\"");
  EXPECT_EQ(r.body,
            "timestamp,subnet,ip,hostname,event,details\n"
            "2024-05-01T12:00:00Z,fd00::/120,fd00::9,ovr,up,tcp\n"
            "1970-01-01T00:00:00Z,fd00::/120,fd00::9,ovr,new,icmp\n");
}

TEST_F(Pages, SettingsFollowTheUser) {
  auto c = signedIn();
  // Saving settings answers with two Set-Cookie headers, and the choices are tied to the user, not
  // the browser, as the second client shows.
  auto r = c.post("/settings", {{"theme", "dark"}, {"full_width", "1"}, {"density", "compact"}});
  EXPECT_EQ(r.header("Location"), "/settings?saved=1");
  EXPECT_EQ(r.all("Set-Cookie").size(), 2u);
  r = c.get("/settings?saved=1");
  EXPECT_NE(r.body.find("data-theme=\"dark\" data-layout=\"wide\" data-density=\"compact\""),
            std::string::npos);
  EXPECT_NE(r.body.find("<div class=\"info\">Settings saved.</div>"), std::string::npos);
  // The "Settings saved." notice appears only for saved=1.
  EXPECT_EQ(c.get("/settings?saved=yes").body.find("Settings saved."), std::string::npos);
  Client other(port);
  other.post("/login", {{"username", "admin"}, {"password", "password123"}});
  EXPECT_NE(other.get("/").body.find("data-theme=\"dark\""), std::string::npos);
  // "Dark" with a capital letter is not a known theme, and an empty density is not a known value.
  // Both fall back to the defaults, and the missing full_width gives the normal layout.
  other.post("/settings", {{"theme", "Dark"}, {"density", ""}});
  EXPECT_NE(other.get("/").body.find(
                "data-theme=\"light\" data-layout=\"normal\" data-density=\"standard\""),
            std::string::npos);
  // Public pages always render with the defaults.
  EXPECT_NE(other.get("/login").body.find("data-theme=\"light\""), std::string::npos);
}
