// Subnet list and actions, the subnet host table and bulk edits.
#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "scan/address.h"
#include "web/app.h"

namespace netroster::web {

namespace {

// Reads a scan interval: digits with an optional sign, saturating; anything
// else counts as 0. Below 30 gives `low`; above a day gives a day.
int64_t readInterval(const std::string& text, int64_t low) {
  // Text the parser rejects leaves v at 0, which then falls below 30 and returns `low`.
  int64_t v = 0;
  // Saturating parsing turns an overlong number into the int64 limit instead of failing, so it
  // then clamps to a day below.
  if (!core::parseInt64Saturating(text, v)) v = 0;
  // The floor depends on the caller: createSubnet passes 300 and editSubnet passes 30. For
  // example, "10" becomes 300 on create but 30 on edit.
  if (v < 30) return low;
  // Caps the interval at 86400 seconds. For example, "100000" becomes 86400.
  return std::min<int64_t>(v, 86400);
}

}  // namespace

// Lists every subnet ordered by CIDR text, and maps the error codes that createSubnet puts in the
// redirect onto a flash message.
void Server::listSubnets(Request& r, ResponseWriter& w) {
  std::vector<subnetRow> rows;
  {
    auto l = db->acquire();
    if (!l) return httpError(w, "db error", 500);
    auto st = (*l)->prepare(std::string(kSubnetCols) + "FROM subnets ORDER BY cidr");
    if (!st) return httpError(w, "db error", 500);
    for (;;) {
      auto row = st->step();
      if (!row) return httpError(w, "db error", 500);
      if (!*row) break;
      rows.push_back(readSubnetRow(*st));
    }
  }
  pageData d;
  d.Title = "Subnets";
  // Any other value of err, including none, shows no flash.
  const std::string err = r.query().get("err");
  if (err == "invalid_cidr") d.Flash = "invalid CIDR";
  if (err == "insert_failed") d.Flash = "failed to save subnet (duplicate CIDR?)";
  d.Data = tmpl::toValue(rows);
  render(w, r, "subnets", std::move(d));
}

// Adds a subnet with scanning enabled. Bad input and database failures come back as err codes on
// the list page instead of error responses.
void Server::createSubnet(Request& r, ResponseWriter& w) {
  const std::string cidr = r.formValue("cidr");
  const std::string name = core::truncate(r.formValue("name"), 100);
  // An empty or unparsable interval becomes the 300-second default, which also applies to anything
  // below 30.
  const int64_t interval = readInterval(r.formValue("scan_interval_sec"), 300);
  // The CIDR is checked with parsePrefix before any database work. The name has already been cut
  // to 100 characters.
  if (!scan::parsePrefix(cidr)) return redirect(w, r, "/subnets?err=invalid_cidr", 303);
  auto ins = db->exec(
      "INSERT INTO subnets (cidr, name, scan_enabled, scan_interval_sec, created_at) VALUES (?, ?, "
      "1, ?, ?)",
      cidr, name, interval, unixNow());
  // Any insert failure, such as a duplicate CIDR, is reported only through the generic
  // insert_failed code.
  if (!ins) return redirect(w, r, "/subnets?err=insert_failed", 303);
  redirect(w, r, "/subnets", 303);
}

// Shows one subnet and its hosts. An unknown id gives 404 and a database failure gives 500. The
// subnet row and the host rows are read on two separately acquired connections.
void Server::viewSubnet(Request& r, ResponseWriter& w) {
  int64_t id;
  if (!pathID(r, id)) return httpError(w, "404 page not found", 404);
  hostsPageData d;
  {
    auto l = db->acquire();
    if (!l) return httpError(w, "db error", 500);
    auto st = (*l)->prepare(std::string(kSubnetCols) + "FROM subnets WHERE id = ?");
    if (!st) return httpError(w, "db error", 500);
    auto row = st->bind(1, id).step();
    if (!row) return httpError(w, "db error", 500);
    // Only "no row" means the subnet does not exist. A failed step is a 500, not a 404.
    if (!*row) return httpError(w, "404 page not found", 404);
    d.Subnet = readSubnetRow(*st);
  }
  {
    auto l = db->acquire();
    if (!l) return httpError(w, "db error", 500);
    auto st = (*l)->prepare(std::string(kHostCols) + "FROM hosts WHERE subnet_id = ?");
    if (!st) return httpError(w, "db error", 500);
    st->bind(1, id);
    for (;;) {
      auto row = st->step();
      if (!row) return httpError(w, "db error", 500);
      if (!*row) break;
      d.Hosts.push_back(readHostView(*st));
    }
  }
  // Sort by address: non-addresses, then IPv4, then IPv6, numerically.
  scan::sortByAddress(d.Hosts, [](const hostView& h) -> const std::string& { return h.IP; });
  d.ICMPAvailable = scanner && scanner->ICMPAvailable();
  // scanSubnet's redirect adds scan=queued so this page can show that a scan was requested.
  d.ScanQueued = r.query().get("scan") == "queued";
  pageData p;
  p.Title = "Hosts — " + d.Subnet.CIDR;
  // A stored error from the subnet's last scan is shown as a flash on every visit until that field
  // is empty again.
  if (!d.Subnet.LastScanErr.empty()) p.Flash = "last scan error: " + d.Subnet.LastScanErr;
  p.Data = tmpl::toValue(d);
  render(w, r, "hosts", std::move(p));
}

// Updates the subnet's name and interval, then returns to the subnet page. The name is cut to 100
// characters.
void Server::editSubnet(Request& r, ResponseWriter& w) {
  int64_t id;
  if (!pathID(r, id)) return httpError(w, "404 page not found", 404);
  const std::string name = core::truncate(r.formValue("name"), 100);
  // The edit floor is 30, so a blank or too-small interval becomes 30 seconds, not the 300-second
  // default used on create.
  const int64_t interval = readInterval(r.formValue("scan_interval_sec"), 30);
  if (!db->exec("UPDATE subnets SET name = ?, scan_interval_sec = ? WHERE id = ?", name, interval,
                id)) {
    return httpError(w, "db error", 500);
  }
  redirect(w, r, fmt::format("/subnets/{}", id), 303);
}

void Server::toggleSubnet(Request& r, ResponseWriter& w) {
  int64_t id;
  if (!pathID(r, id)) return httpError(w, "404 page not found", 404);
  // 1 - scan_enabled flips 0 to 1 and 1 to 0 in one statement, with no read first.
  if (!db->exec("UPDATE subnets SET scan_enabled = 1 - scan_enabled WHERE id = ?", id)) {
    return httpError(w, "db error", 500);
  }
  // The form's redirect value goes through safeRedirect, with /subnets as the fallback.
  redirect(w, r, safeRedirect(r.formValue("redirect"), "/subnets"), 303);
}

void Server::scanSubnet(Request& r, ResponseWriter& w) {
  int64_t id;
  if (!pathID(r, id)) return httpError(w, "404 page not found", 404);
  // Without a scheduler nothing is triggered, but the redirect still reports scan=queued.
  if (scheduler) scheduler->Trigger(id);
  redirect(w, r, fmt::format("/subnets/{}?scan=queued", id), 303);
}

void Server::deleteSubnet(Request& r, ResponseWriter& w) {
  // The path text is bound as text; the integer column converts numeric text.
  if (!db->exec("DELETE FROM subnets WHERE id = ?", r.pathValue("id"))) {
    return httpError(w, "db error", 500);
  }
  redirect(w, r, "/subnets", 303);
}

// Applies one action (delete, set_tags or set_comment) to the selected hosts with a single
// statement. Every statement is limited to rows of this subnet.
void Server::bulkHosts(Request& r, ResponseWriter& w) {
  int64_t id;
  if (!pathID(r, id)) return httpError(w, "404 page not found", 404);
  // Unlike formValue, a body that cannot be parsed is rejected here with a 400.
  if (!r.parseForm()) return httpError(w, "bad form", 400);
  const std::string action = r.formValue("action");
  std::vector<int64_t> ids;
  // host_ids may repeat. Values that are not integers are dropped without error.
  for (const auto& v : r.formValues("host_ids")) {
    int64_t h;
    if (core::parseInt64(v, h)) ids.push_back(h);
  }
  const std::string target = fmt::format("/subnets/{}", id);
  // Nothing selected, or only invalid ids, means nothing to change, so the request just returns to
  // the subnet page.
  if (ids.empty()) return redirect(w, r, target, 303);
  std::string marks;
  // One placeholder per id. For example, three ids give "?,?,?".
  for (std::size_t i = 0; i < ids.size(); ++i) marks += i ? ",?" : "?";
  std::string sql;
  std::string value;
  if (action == "delete") {
    // The subnet_id condition keeps ids that belong to other subnets out of the change.
    sql = "DELETE FROM hosts WHERE subnet_id = ? AND id IN (" + marks + ")";
  } else if (action == "set_tags") {
    // Tags are normalized first and then cut to 512 characters.
    value = core::truncate(core::normalizeTags(r.formValue("tags")), 512);
    sql = "UPDATE hosts SET tags = ? WHERE subnet_id = ? AND id IN (" + marks + ")";
  } else if (action == "set_comment") {
    value = core::truncate(r.formValue("comments"), 2000);
    sql = "UPDATE hosts SET comments = ? WHERE subnet_id = ? AND id IN (" + marks + ")";
  } else {
    // An unknown action changes nothing and redirects like an empty selection.
    return redirect(w, r, target, 303);
  }
  // Every branch below overwrites this value, so the initial error is never what gets reported.
  Result<int64_t> res = fail("no connection");
  if (auto l = db->acquire(); !l) {
    res = std::unexpected(l.error());
  } else if (auto st = (*l)->prepareOnce(sql); !st) {
    res = std::unexpected(st.error());
  } else {
    // The bind order follows the SQL text: the value (except for delete), then the subnet id, then
    // each host id. For example, set_tags on hosts 7 and 9 binds 1=value, 2=subnet, 3=7, 4=9.
    int p = 0;
    if (action != "delete") st->bind(++p, value);
    st->bind(++p, id);
    for (int64_t h : ids) st->bind(++p, h);
    res = st->run();
  }
  if (!res) {
    logger->error("bulk", {{"action", action}, {"err", res.error()}});
    return httpError(w, "db error", 500);
  }
  redirect(w, r, target, 303);
}

}  // namespace netroster::web
