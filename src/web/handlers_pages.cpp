// Dashboard, activity feed, display settings and CSV exports.
#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "scan/address.h"
#include "web/app.h"
#include "web/csv.h"

namespace netroster::web {

namespace {

// Counts for the dashboard header row. Every field comes from one five-column query in
// dashboard(), in the same order as the aggregate initializer there.
struct dashboardTotals {
  int64_t Subnets = 0, Hosts = 0, Up = 0, Down = 0, Events24h = 0;
  // Gives the template engine each field by name. The names must match what the dashboard template
  // refers to. The function-local static is built on the first call and reused after that.
  static const tmpl::TypeInfo& tmplType() {
    static const tmpl::TypeInfo t{
        "dashboardTotals",
        {tmpl::field<&dashboardTotals::Subnets>("Subnets"),
         tmpl::field<&dashboardTotals::Hosts>("Hosts"), tmpl::field<&dashboardTotals::Up>("Up"),
         tmpl::field<&dashboardTotals::Down>("Down"),
         tmpl::field<&dashboardTotals::Events24h>("Events24h")}};
    return t;
  }
};

// One row of the dashboard subnet table. It joins a subnet's settings with the count of its hosts
// and the count of those hosts that are up.
struct dashboardSubnet {
  int64_t ID = 0;
  std::string CIDR;
  std::string Name;
  int64_t Hosts = 0;
  int64_t Up = 0;
  bool ScanEnabled = false;
  int64_t ScanIntervalSec = 0;
  // Unix seconds. The query turns a NULL last_scan_at into 0, so 0 means the subnet has never been
  // scanned.
  int64_t LastScanAt = 0;
  std::string LastScanErr;
  static const tmpl::TypeInfo& tmplType() {
    static const tmpl::TypeInfo t{
        "dashboardSubnet",
        {tmpl::field<&dashboardSubnet::ID>("ID"), tmpl::field<&dashboardSubnet::CIDR>("CIDR"),
         tmpl::field<&dashboardSubnet::Name>("Name"), tmpl::field<&dashboardSubnet::Hosts>("Hosts"),
         tmpl::field<&dashboardSubnet::Up>("Up"),
         tmpl::field<&dashboardSubnet::ScanEnabled>("ScanEnabled"),
         tmpl::field<&dashboardSubnet::ScanIntervalSec>("ScanIntervalSec"),
         tmpl::field<&dashboardSubnet::LastScanAt>("LastScanAt"),
         tmpl::field<&dashboardSubnet::LastScanErr>("LastScanErr")}};
    return t;
  }
};

// The whole value handed to the "dashboard" template through tmpl::toValue.
struct dashboardPageData {
  dashboardTotals Totals;
  std::vector<dashboardSubnet> Subnets;
  std::vector<eventFeedRow> RecentEvents;
  // True only when a scanner exists and it reports that ICMP is available. With no scanner this
  // stays false.
  bool ICMPAvailable = false;
  static const tmpl::TypeInfo& tmplType() {
    static const tmpl::TypeInfo t{
        "dashboardPageData",
        {tmpl::field<&dashboardPageData::Totals>("Totals"),
         tmpl::field<&dashboardPageData::Subnets>("Subnets"),
         tmpl::field<&dashboardPageData::RecentEvents>("RecentEvents"),
         tmpl::field<&dashboardPageData::ICMPAvailable>("ICMPAvailable")}};
    return t;
  }
};

// One page of the activity feed plus the keyset cursor for the next page.
struct eventsPageData {
  std::vector<eventFeedRow> Events;
  bool HasMore = false;
  // The EventID of the last row kept. It is only meaningful when HasMore is true, and it goes back
  // to events() as the "before" query value.
  int64_t NextCursor = 0;
  static const tmpl::TypeInfo& tmplType() {
    static const tmpl::TypeInfo t{"eventsPageData",
                                  {tmpl::field<&eventsPageData::Events>("Events"),
                                   tmpl::field<&eventsPageData::HasMore>("HasMore"),
                                   tmpl::field<&eventsPageData::NextCursor>("NextCursor")}};
    return t;
  }
};

// Shared by the dashboard and the feed pages, which append their own WHERE/ORDER/LIMIT.
// readFeedRow reads the columns by position, so their order here and there must stay in step.
constexpr const char* kFeedSelect =
    "SELECT e.id, h.id, h.subnet_id, sn.cidr, h.ip, h.hostname_override, h.hostname_dns, e.ts, "
    "e.event, e.details FROM scan_events e JOIN hosts h ON e.host_id = h.id "
    "JOIN subnets sn ON h.subnet_id = sn.id";

// Maps one row of kFeedSelect onto an eventFeedRow using the fixed column indexes 0..9.
eventFeedRow readFeedRow(const db::Stmt& st) {
  eventFeedRow e;
  e.EventID = st.getInt(0);
  e.HostID = st.getInt(1);
  e.SubnetID = st.getInt(2);
  e.SubnetCIDR = st.getText(3);
  e.IP = st.getText(4);
  std::string over = st.getText(5), dns = st.getText(6);
  // A non-empty manual override wins over the DNS name. If both are empty the hostname is empty.
  e.EffectiveHostname = over.empty() ? std::move(dns) : std::move(over);
  e.TS = st.getInt(7);
  e.Event = st.getText(8);
  e.Details = st.getText(9);
  return e;
}

// Runs a feed query and reads every row.
Result<std::vector<eventFeedRow>> readFeed(db::Stmt& st) {
  std::vector<eventFeedRow> out;
  for (;;) {
    // step() gives an error, false once the rows are exhausted, or true with a row ready to read.
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    // Running out of rows ends the loop normally. An empty result therefore gives an empty vector,
    // not an error.
    if (!*row) return out;
    out.push_back(readFeedRow(st));
  }
}

}  // namespace

void Server::getIndex(Request& r, ResponseWriter& w) {
  dashboard(r, w);
}

// Fills the dashboard with three queries on one pooled connection: totals, per-subnet rows, and
// the ten newest events. It then renders. Any database failure ends in a plain 500 before anything
// is rendered.
void Server::dashboard(Request& r, ResponseWriter& w) {
  dashboardPageData d;
  d.ICMPAvailable = scanner && scanner->ICMPAvailable();
  // Cutoff for the "events in the last 24 hours" total: 86400 seconds before now.
  const int64_t since = unixNow() - 86400;
  {  // the connection goes back before rendering
    auto l = db->acquire();
    if (!l) return httpError(w, "db error", 500);
    {
      // Scalar subqueries return all five totals in a single row. The one placeholder is the
      // 24-hour cutoff.
      auto st = (*l)->prepare(
          "SELECT (SELECT COUNT(*) FROM subnets), (SELECT COUNT(*) FROM hosts), "
          "(SELECT COUNT(*) FROM hosts WHERE status='up'), (SELECT COUNT(*) FROM hosts WHERE "
          "status='down'), "
          "(SELECT COUNT(*) FROM scan_events WHERE ts >= ?)");
      if (!st) return httpError(w, "db error", 500);
      auto row = st->bind(1, since).step();
      // An aggregate query always yields exactly one row, so a missing row is treated the same as
      // a failed step.
      if (!row || !*row) return httpError(w, "db error", 500);
      d.Totals = {st->getInt(0), st->getInt(1), st->getInt(2), st->getInt(3), st->getInt(4)};
    }
    {
      // The LEFT JOIN keeps subnets that have no hosts. For those, COUNT(h.id) is 0 and the
      // COALESCE turns the NULL SUM into 0, so Hosts=0 and Up=0.
      auto st = (*l)->prepare(
          "SELECT sn.id, sn.cidr, sn.name, sn.scan_enabled, sn.scan_interval_sec, "
          "COALESCE(sn.last_scan_at, 0), sn.last_scan_err, COUNT(h.id), "
          "COALESCE(SUM(CASE WHEN h.status='up' THEN 1 ELSE 0 END), 0) "
          "FROM subnets sn LEFT JOIN hosts h ON h.subnet_id = sn.id GROUP BY sn.id ORDER BY "
          "sn.cidr");
      if (!st) return httpError(w, "db error", 500);
      for (;;) {
        auto row = st->step();
        if (!row) return httpError(w, "db error", 500);
        if (!*row) break;
        dashboardSubnet s;
        s.ID = st->getInt(0);
        s.CIDR = st->getText(1);
        s.Name = st->getText(2);
        s.ScanEnabled = st->getInt(3) != 0;
        s.ScanIntervalSec = st->getInt(4);
        s.LastScanAt = st->getInt(5);
        s.LastScanErr = st->getText(6);
        s.Hosts = st->getInt(7);
        s.Up = st->getInt(8);
        d.Subnets.push_back(std::move(s));
      }
    }
    {
      // Highest ids first, so these are the ten most recently inserted events.
      auto st = (*l)->prepare(std::string(kFeedSelect) + " ORDER BY e.id DESC LIMIT 10");
      if (!st) return httpError(w, "db error", 500);
      auto rows = readFeed(*st);
      if (!rows) return httpError(w, "db error", 500);
      d.RecentEvents = std::move(*rows);
    }
  }
  pageData p;
  p.Title = "Dashboard";
  p.Data = tmpl::toValue(d);
  render(w, r, "dashboard", std::move(p));
}

// Keyset-paginated activity feed with 100 rows per page. The query asks for 101 rows so it can
// tell whether another page exists without running a COUNT.
void Server::events(Request& r, ResponseWriter& w) {
  int64_t before = 0;
  // A missing, non-numeric, zero or negative "before" value all mean the first page.
  if (!core::parseInt64(r.query().get("before"), before)) before = 0;
  eventsPageData d;
  {
    auto l = db->acquire();
    if (!l) return httpError(w, "db error", 500);
    // The two SQL texts differ in placeholder count. The first page binds only the LIMIT; later
    // pages bind the cursor and then the LIMIT.
    Result<db::Stmt> st =
        before <= 0 ? (*l)->prepare(std::string(kFeedSelect) + " ORDER BY e.id DESC LIMIT ?")
                    : (*l)->prepare(std::string(kFeedSelect) +
                                    " WHERE e.id < ? ORDER BY e.id DESC LIMIT ?");
    if (!st) return httpError(w, "db error", 500);
    if (before <= 0) {
      st->bind(1, int64_t{101});
    } else {
      st->bind(1, before).bind(2, int64_t{101});
    }
    auto rows = readFeed(*st);
    if (!rows) return httpError(w, "db error", 500);
    d.Events = std::move(*rows);
  }
  // A 101st row proves more rows exist. For example, ids 500..400 come back: 400 is dropped,
  // NextCursor becomes 401, and the next request with before=401 starts at 400.
  if (d.Events.size() > 100) {
    d.Events.resize(100);
    d.HasMore = true;
    d.NextCursor = d.Events.back().EventID;
  }
  pageData p;
  p.Title = "Recent activity";
  p.Data = tmpl::toValue(d);
  render(w, r, "events", std::move(p));
}

// Shows the settings form. postSettings redirects here with saved=1, which turns into the
// confirmation notice.
void Server::getSettings(Request& r, ResponseWriter& w) {
  pageData p;
  p.Title = "Settings";
  if (r.query().get("saved") == "1") p.Notice = "Settings saved.";
  render(w, r, "settings", std::move(p));
}

// Stores the three display preferences on the signed-in user's row. Anonymous requests are sent to
// the login page.
void Server::postSettings(Request& r, ResponseWriter& w) {
  if (r.userID == 0) return redirect(w, r, "/login", 303);
  // Each value is forced into a fixed pair. Any theme other than "dark" becomes "light", any
  // non-empty full_width means "wide", and any density other than "compact" becomes "standard".
  const std::string theme = r.formValue("theme") == "dark" ? "dark" : "light";
  const std::string layout = r.formValue("full_width").empty() ? "normal" : "wide";
  const std::string density = r.formValue("density") == "compact" ? "compact" : "standard";
  if (!db->exec("UPDATE users SET ui_theme = ?, ui_layout = ?, ui_density = ? WHERE id = ?", theme,
                layout, density, r.userID)) {
    return httpError(w, "db error", 500);
  }
  const bool secure = isHTTPS(r, trustProxy);
  // Max-Age=0 with an empty value expires the browser's theme and layout cookies. addHeader is
  // used instead of setHeader so that both Set-Cookie lines are kept.
  w.addHeader("Set-Cookie", cookieText("theme", "", secure, "Max-Age=0"));
  w.addHeader("Set-Cookie", cookieText("layout", "", secure, "Max-Age=0"));
  // A 303 after the POST makes the browser load the settings page with GET, and saved=1 shows the
  // notice there.
  redirect(w, r, "/settings?saved=1", 303);
}

// Streams one subnet's hosts as a CSV download, sorted by address. A missing subnet gives 404. The
// rows are collected first so the pooled connection is released before any output.
void Server::exportSubnet(Request& r, ResponseWriter& w) {
  int64_t id;
  if (!pathID(r, id)) return httpError(w, "404 page not found", 404);
  // Holds the host columns in the order the SELECT returns them, so the braced initializer below
  // can fill it positionally.
  struct exportRow {
    std::string IP, DNS, Override, MAC, Status;
    int64_t FirstSeen = 0, LastSeen = 0;
    std::string Comments, Tags;
  };
  std::string cidr;
  std::vector<exportRow> rows;
  {  // the connection goes back before the file is written
    auto l = db->acquire();
    if (!l) return httpError(w, "404 page not found", 404);
    {
      auto st = (*l)->prepare("SELECT cidr FROM subnets WHERE id = ?");
      if (!st) return httpError(w, "404 page not found", 404);
      auto row = st->bind(1, id).step();
      // A failed step and an unknown id both end in the 404 used for a missing subnet.
      if (!row || !*row) return httpError(w, "404 page not found", 404);
      cidr = st->getText(0);
    }
    {
      auto st = (*l)->prepare(
          "SELECT ip, hostname_dns, hostname_override, mac, status, COALESCE(first_seen, 0), "
          "COALESCE(last_seen, 0), comments, tags FROM hosts WHERE subnet_id = ?");
      if (!st) return httpError(w, "db error", 500);
      st->bind(1, id);
      for (;;) {
        auto row = st->step();
        if (!row) return httpError(w, "db error", 500);
        if (!*row) break;
        rows.push_back({st->getText(0), st->getText(1), st->getText(2), st->getText(3),
                        st->getText(4), st->getInt(5), st->getInt(6), st->getText(7),
                        st->getText(8)});
      }
    }
  }
  // Same ordering as the hosts page: non-addresses, then IPv4, then IPv6, each group compared
  // numerically.
  scan::sortByAddress(rows, [](const exportRow& h) -> const std::string& { return h.IP; });
  std::string safe;
  for (char c : cidr) safe += (c == '/' || c == ':') ? '-' : c == ' ' ? '_' : c;
  w.setHeader("Content-Type", "text/csv; charset=utf-8");
  w.setHeader("Content-Disposition", "attachment; filename=\"subnet_" + safe + ".csv\"");
  std::string out;
  // The header row. "hostname" is the effective name, and the raw DNS and override names follow it
  // as separate columns.
  csvRecord(out, {"ip", "hostname", "hostname_dns", "hostname_override", "mac", "status",
                  "first_seen", "last_seen", "comments", "tags"});
  for (const auto& h : rows) {
    // A stored 0 (never seen, or NULL turned into 0 by COALESCE) becomes an empty cell instead of
    // the epoch date.
    const std::string first = h.FirstSeen > 0 ? rfc3339UTC(h.FirstSeen) : "";
    const std::string last = h.LastSeen > 0 ? rfc3339UTC(h.LastSeen) : "";
    csvRecord(out, {h.IP, h.Override.empty() ? h.DNS : h.Override, h.DNS, h.Override, h.MAC,
                    h.Status, first, last, h.Comments, h.Tags});
    // Hands the text to the writer about every 32 KiB, so a large subnet is never held whole in
    // one string.
    if (out.size() > 32 * 1024) {
      w.write(out);
      out.clear();
    }
  }
  w.write(out);
}

// Streams every event, newest first, as CSV, holding the connection for the whole export. Errors
// before the first row still give a 500. After that the headers may already be sent, so a failure
// is only logged and the output ends.
void Server::exportEvents(Request& r, ResponseWriter& w) {
  (void)r;
  auto l = db->acquire();
  if (!l) return httpError(w, "db error", 500);
  auto st = (*l)->prepare(
      "SELECT sn.cidr, h.ip, h.hostname_override, h.hostname_dns, e.ts, e.event, e.details "
      "FROM scan_events e JOIN hosts h ON e.host_id = h.id JOIN subnets sn ON h.subnet_id = sn.id "
      "ORDER BY e.id DESC");
  if (!st) return httpError(w, "db error", 500);
  // The first step runs the query; its failure is still a 500.
  auto row = st->step();
  if (!row) return httpError(w, "db error", 500);
  // The headers are set only after the first step succeeds, so a query failure can still become a
  // plain-text 500 response.
  w.setHeader("Content-Type", "text/csv; charset=utf-8");
  w.setHeader("Content-Disposition", "attachment; filename=\"events.csv\"");
  std::string out;
  csvRecord(out, {"timestamp", "subnet", "ip", "hostname", "event", "details"});
  // *row is true while a row is ready. An empty table leaves only the header line.
  while (*row) {
    // These views are read and passed to csvRecord before the next step() moves the statement on.
    std::string_view over = st->textView(2), dns = st->textView(3);
    // rfc3339UTC converts the event time for every row. Unlike the subnet export, a 0 timestamp is
    // not blanked.
    const std::string ts = rfc3339UTC(st->getInt(4));
    csvRecord(out, {ts, st->textView(0), st->textView(1), over.empty() ? dns : over,
                    st->textView(5), st->textView(6)});
    if (out.size() >= 32 * 1024) {
      w.write(out);
      out.clear();
      // Stops reading rows once the writer reports the connection is broken, because further
      // writes would be dropped anyway.
      if (w.broken()) return;
    }
    row = st->step();
    if (!row) {
      // A mid-stream failure is logged and the rows gathered so far are still flushed below.
      logger->error("exportEvents rows", {{"err", row.error()}});
      break;
    }
  }
  w.write(out);
}

}  // namespace netroster::web
