// Host detail page and annotation update.
#include <fmt/format.h>

#include "core/text.h"
#include "web/app.h"

namespace netroster::web {

namespace {

// One scan event of a host, exposed to the template under the names TS, Event and Details.
struct eventRow {
  int64_t TS = 0;
  std::string Event;
  std::string Details;
  static const tmpl::TypeInfo& tmplType() {
    static const tmpl::TypeInfo t{
        "eventRow",
        {tmpl::field<&eventRow::TS>("TS"), tmpl::field<&eventRow::Event>("Event"),
         tmpl::field<&eventRow::Details>("Details")}};
    return t;
  }
};

// The record the "host" template receives as Data: the host, its subnet and its newest events.
struct hostDetailData {
  hostView Host;
  subnetRow Subnet;
  std::vector<eventRow> Events;
  static const tmpl::TypeInfo& tmplType() {
    static const tmpl::TypeInfo t{
        "hostDetailData",
        {tmpl::field<&hostDetailData::Host>("Host"), tmpl::field<&hostDetailData::Subnet>("Subnet"),
         tmpl::field<&hostDetailData::Events>("Events")}};
    return t;
  }
};

}  // namespace

void Server::viewHost(Request& r, ResponseWriter& w) {
  int64_t id;
  if (!pathID(r, id)) return httpError(w, "404 page not found", 404);
  hostDetailData d;
  // One connection is held for all three queries below and is released when viewHost returns.
  auto l = db->acquire();
  if (!l) return httpError(w, "db error", 500);
  {
    auto st = (*l)->prepare(std::string(kHostCols) + "FROM hosts WHERE id = ?");
    if (!st) return httpError(w, "db error", 500);
    auto row = st->bind(1, id).step();
    if (!row) return httpError(w, "db error", 500);
    // No host row is a 404, but a host whose subnet row is missing is treated below as a database
    // error.
    if (!*row) return httpError(w, "404 page not found", 404);
    d.Host = readHostView(*st);
  }
  {
    auto st = (*l)->prepare(std::string(kSubnetCols) + "FROM subnets WHERE id = ?");
    if (!st) return httpError(w, "db error", 500);
    auto row = st->bind(1, d.Host.SubnetID).step();
    if (!row || !*row) return httpError(w, "db error", 500);
    d.Subnet = readSubnetRow(*st);
  }
  {
    // Events are ordered by id, newest first, and at most 100 are shown.
    auto st = (*l)->prepare(
        "SELECT ts, event, details FROM scan_events WHERE host_id = ? ORDER BY id DESC LIMIT 100");
    if (!st) return httpError(w, "db error", 500);
    st->bind(1, id);
    for (;;) {
      auto row = st->step();
      if (!row) return httpError(w, "db error", 500);
      if (!*row) break;
      d.Events.push_back(eventRow{st->getInt(0), st->getText(1), st->getText(2)});
    }
  }
  pageData p;
  if (!d.Host.HostnameOverride.empty()) {
    p.Title = d.Host.HostnameOverride + " (" + d.Host.IP + ")";
  } else if (!d.Host.HostnameDNS.empty()) {
    p.Title = d.Host.HostnameDNS + " (" + d.Host.IP + ")";
  } else {
    p.Title = d.Host.IP;
  }
  // The Value points at d without copying it, so d must outlive render, which it does because
  // render runs in this scope.
  p.Data = tmpl::toValue(d);
  render(w, r, "host", std::move(p));
}

void Server::updateHost(Request& r, ResponseWriter& w) {
  int64_t id;
  if (!pathID(r, id)) return httpError(w, "404 page not found", 404);
  // Input is cut to fixed lengths: 253 for the override, 2000 for comments and 512 for normalised
  // tags.
  const std::string override_ = core::truncate(r.formValue("hostname_override"), 253);
  const std::string comments = core::truncate(r.formValue("comments"), 2000);
  // The row editor sends no tags field: the stored tags then stay as they are.
  const bool hasTags = r.hasFormValue("tags");
  const std::string tags = core::truncate(core::normalizeTags(r.formValue("tags")), 512);
  auto subnet = db->queryInt("SELECT subnet_id FROM hosts WHERE id = ?", id);
  // A failed lookup or a zero subnet id is answered with 404 before anything is written.
  if (!subnet || !*subnet) return httpError(w, "404 page not found", 404);
  auto up =
      hasTags
          ? db->exec("UPDATE hosts SET hostname_override = ?, comments = ?, tags = ? WHERE id = ?",
                     override_, comments, tags, id)
          : db->exec("UPDATE hosts SET hostname_override = ?, comments = ? WHERE id = ?", override_,
                     comments, id);
  if (!up) return httpError(w, "db error", 500);
  // The form's redirect target passes through safeRedirect, which falls back to the host's subnet
  // page, for example /subnets/3.
  redirect(w, r, safeRedirect(r.formValue("redirect"), fmt::format("/subnets/{}", **subnet)), 303);
}

}  // namespace netroster::web
