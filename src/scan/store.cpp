// storeResults and its steps.
#include "scan/store.h"

#include "core/clock.h"

namespace netroster::scan {

namespace {
// Used by updateExistingHost, which binds the event name; the other event inserts spell their
// event in the SQL.
constexpr const char* kInsertEvent =
    "INSERT INTO scan_events (host_id, ts, event, details) VALUES (?, ?, ?, ?)";
}

netroster::Result<HostMap> loadExistingHosts(db::Conn& tx, int64_t subnetID) {
  auto st = tx.prepare("SELECT id, ip, mac, hostname_dns, status FROM hosts WHERE subnet_id = ?");
  if (!st) return std::unexpected(st.error());
  st->bind(1, subnetID);
  HostMap out;
  for (;;) {
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    // Keyed by the ip text; if two rows share an ip, emplace keeps the first.
    out.emplace(st->getText(1),
                existingHost{st->getInt(0), st->getText(2), st->getText(3), st->getText(4)});
  }
  return out;
}

netroster::Result<void> insertNewHost(db::Conn& tx, int64_t subnetID, int64_t now,
                                      const Result& r) {
  int64_t id = 0;
  {
    auto st = tx.prepare(
        "INSERT INTO hosts (subnet_id, ip, mac, hostname_dns, status, first_seen, last_seen) "
        "VALUES (?, ?, ?, ?, 'up', ?, ?) RETURNING id");
    if (!st) return std::unexpected(st.error());
    // The id comes back through RETURNING, so the first step must yield a row; none is an error.
    st->bindAll(subnetID, r.IP, r.MAC, r.Hostname, now, now);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("insert host: no id returned");
    id = st->getInt(0);
    // Stepping again runs the statement to its end; an error there fails the insert even though
    // the id was read.
    auto done = st->step();
    if (!done) return std::unexpected(done.error());
  }
  // The new host's event records the stage that found it, such as "icmp".
  auto e = tx.exec("INSERT INTO scan_events (host_id, ts, event, details) VALUES (?, ?, 'new', ?)",
                   id, now, r.Method);
  if (!e) return std::unexpected(e.error());
  return {};
}

netroster::Result<void> updateExistingHost(db::Conn& tx, int64_t now, const existingHost& h,
                                           const Result& r) {
  // Each placeholder is bound separately, hence MAC and Hostname passed twice; an empty value
  // keeps what is stored, so a scan without a MAC or name never erases a known one.
  auto u = tx.exec(
      "UPDATE hosts SET status = 'up', last_seen = ?, "
      "mac = CASE WHEN ? <> '' THEN ? ELSE mac END, "
      "hostname_dns = CASE WHEN ? <> '' THEN ? ELSE hostname_dns END WHERE id = ?",
      now, r.MAC, r.MAC, r.Hostname, r.Hostname, h.id);
  if (!u) return std::unexpected(u.error());
  struct evt {
    const char* event;
    std::string details;
  };
  std::vector<evt> events;
  // "up" is recorded only on a change from another status; MAC and name changes need both old and
  // new values non-empty, giving details of the form "old -> new".
  if (h.status != "up") events.push_back({"up", r.Method});
  if (!r.MAC.empty() && !h.mac.empty() && r.MAC != h.mac) {
    events.push_back({"mac_changed", h.mac + " -> " + r.MAC});
  }
  if (!r.Hostname.empty() && !h.hostnameDNS.empty() && r.Hostname != h.hostnameDNS) {
    events.push_back({"hostname_changed", h.hostnameDNS + " -> " + r.Hostname});
  }
  for (const auto& e : events) {
    auto ins = tx.exec(kInsertEvent, h.id, now, e.event, e.details);
    if (!ins) return std::unexpected(ins.error());
  }
  return {};
}

netroster::Result<void> markAbsentDown(db::Conn& tx, const HostMap& stored,
                                       const std::unordered_set<std::string>& seen, int64_t now) {
  for (const auto& [ip, h] : stored) {
    // Hosts already down are skipped, so each drop is recorded once rather than on every scan.
    if (seen.contains(ip) || h.status == "down") continue;
    auto u = tx.exec("UPDATE hosts SET status = 'down' WHERE id = ?", h.id);
    if (!u) return std::unexpected(u.error());
    auto e =
        tx.exec("INSERT INTO scan_events (host_id, ts, event, details) VALUES (?, ?, 'down', '')",
                h.id, now);
    if (!e) return std::unexpected(e.error());
  }
  return {};
}

netroster::Result<void> storeResults(std::stop_token stop, db::Database& database, int64_t subnetID,
                                     const std::vector<Result>& results) {
  // A stop before the lease returns "interrupted" without touching the database.
  if (stop.stop_requested()) return fail("interrupted");
  auto lease = database.acquire();
  if (!lease) return std::unexpected(lease.error());
  lease->runUnder(stop);
  db::Conn& c = **lease;
  db::Tx tx(c);
  // From here any early return leaves the transaction uncommitted; only tx.commit() at the end
  // completes it.
  if (auto b = tx.begun(); !b) return b;
  auto stored = loadExistingHosts(c, subnetID);
  if (!stored) return std::unexpected(stored.error());
  // One timestamp is shared by every update and event of this scan.
  const int64_t now = core::unixNow();
  std::unordered_set<std::string> seen;
  seen.reserve(results.size());
  for (const auto& r : results) {
    // Results not alive stay out of seen, so a stored host at such an address is marked down
    // below.
    if (!r.Alive) continue;
    seen.insert(r.IP);
    auto it = stored->find(r.IP);
    auto res = it != stored->end() ? updateExistingHost(c, now, it->second, r)
                                   : insertNewHost(c, subnetID, now, r);
    if (!res) return res;
  }
  if (auto m = markAbsentDown(c, *stored, seen, now); !m) return m;
  return tx.commit();
}

}  // namespace netroster::scan
