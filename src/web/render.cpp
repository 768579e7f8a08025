// Template sets, page rendering and display preferences.
#include <fmt/format.h>

#include "core/text.h"
#include "web/app.h"
#include "web/embedded.h"

namespace netroster::web {

using tmpl::field;

// Each tmplType lists the fields a template may name; the quoted strings, not the member names,
// are what templates refer to, so renaming a string breaks every template that uses it.
const tmpl::TypeInfo& userPrefs::tmplType() {
  static const tmpl::TypeInfo t{
      "userPrefs",
      {field<&userPrefs::Theme>("Theme"), field<&userPrefs::Layout>("Layout"),
       field<&userPrefs::Density>("Density")}};
  return t;
}

// Prefs and CSRF are filled in by render, overriding whatever the caller put there.
const tmpl::TypeInfo& pageData::tmplType() {
  static const tmpl::TypeInfo t{"pageData",
                                {field<&pageData::Title>("Title"), field<&pageData::Flash>("Flash"),
                                 field<&pageData::Notice>("Notice"), field<&pageData::Data>("Data"),
                                 field<&pageData::Prefs>("Prefs"), field<&pageData::CSRF>("CSRF")}};
  return t;
}

const tmpl::TypeInfo& subnetRow::tmplType() {
  static const tmpl::TypeInfo t{
      "subnetRow",
      {field<&subnetRow::ID>("ID"), field<&subnetRow::CIDR>("CIDR"),
       field<&subnetRow::Name>("Name"), field<&subnetRow::ScanEnabled>("ScanEnabled"),
       field<&subnetRow::ScanIntervalSec>("ScanIntervalSec"),
       field<&subnetRow::LastScanAt>("LastScanAt"), field<&subnetRow::LastScanErr>("LastScanErr")}};
  return t;
}

const tmpl::TypeInfo& hostView::tmplType() {
  static const tmpl::TypeInfo t{
      "hostView",
      {field<&hostView::ID>("ID"), field<&hostView::SubnetID>("SubnetID"),
       field<&hostView::IP>("IP"), field<&hostView::MAC>("MAC"),
       field<&hostView::HostnameDNS>("HostnameDNS"),
       field<&hostView::HostnameOverride>("HostnameOverride"), field<&hostView::Status>("Status"),
       field<&hostView::FirstSeen>("FirstSeen"), field<&hostView::LastSeen>("LastSeen"),
       field<&hostView::Comments>("Comments"), field<&hostView::Tags>("Tags")}};
  return t;
}

const tmpl::TypeInfo& eventFeedRow::tmplType() {
  static const tmpl::TypeInfo t{
      "eventFeedRow",
      {field<&eventFeedRow::EventID>("EventID"), field<&eventFeedRow::HostID>("HostID"),
       field<&eventFeedRow::SubnetID>("SubnetID"), field<&eventFeedRow::SubnetCIDR>("SubnetCIDR"),
       field<&eventFeedRow::IP>("IP"), field<&eventFeedRow::EffectiveHostname>("EffectiveHostname"),
       field<&eventFeedRow::TS>("TS"), field<&eventFeedRow::Event>("Event"),
       field<&eventFeedRow::Details>("Details")}};
  return t;
}

const tmpl::TypeInfo& hostsPageData::tmplType() {
  static const tmpl::TypeInfo t{
      "hostsPageData",
      {field<&hostsPageData::Subnet>("Subnet"), field<&hostsPageData::Hosts>("Hosts"),
       field<&hostsPageData::ICMPAvailable>("ICMPAvailable"),
       field<&hostsPageData::ScanQueued>("ScanQueued")}};
  return t;
}

// Columns are read by position, so the SELECT feeding this must list id, CIDR, name, scan flag,
// interval, last scan time and last scan error in that order; any nonzero column 3 becomes true.
subnetRow readSubnetRow(const db::Stmt& st) {
  return subnetRow{st.getInt(0), st.getText(1), st.getText(2), st.getInt(3) != 0,
                   st.getInt(4), st.getInt(5),  st.getText(6)};
}

// Also positional: eleven columns in the order of hostView's fields.
hostView readHostView(const db::Stmt& st) {
  return hostView{st.getInt(0),  st.getInt(1),  st.getText(2), st.getText(3),
                  st.getText(4), st.getText(5), st.getText(6), st.getInt(7),
                  st.getInt(8),  st.getText(9), st.getText(10)};
}

// Buckets truncate: a difference of 90 s gives "1m ago", 7200 s "2h ago", 90000 s "1d ago" (90000
// / 3600 = 25, / 24 = 1). A zero timestamp reads "never" and a negative difference "in the
// future".
std::string relTime(int64_t ts, int64_t nowUnix) {
  if (ts == 0) return "never";
  const int64_t d = nowUnix - ts;
  if (d < 0) return "in the future";
  if (d < 60) return fmt::format("{}s ago", d);
  if (d < 3600) return fmt::format("{}m ago", d / 60);
  if (d < 86400) return fmt::format("{}h ago", d / 3600);
  return fmt::format("{}d ago", d / 3600 / 24);
}

namespace {

// Each template function checks its argument count and kind and fails the template call otherwise;
// relTime measures against the time of rendering.
tmpl::FuncMap pageFuncs() {
  tmpl::FuncMap f;
  f["relTime"] = [](std::span<const tmpl::Value> a) -> Result<tmpl::Value> {
    if (a.size() != 1 || a[0].kind() != tmpl::Value::Kind::Int)
      return fail("relTime wants one integer");
    return tmpl::Value::ownedText(relTime(a[0].asInt(), unixNow()));
  };
  f["fields"] = [](std::span<const tmpl::Value> a) -> Result<tmpl::Value> {
    if (a.size() != 1 || a[0].kind() != tmpl::Value::Kind::String)
      return fail("fields wants one text");
    return tmpl::Value::ownedWords(core::fields(a[0].asText()));
  };
  return f;
}

// Adapts the template writer to the response.
class ResponseSink : public tmpl::Writer {
 public:
  explicit ResponseSink(ResponseWriter& w) : w_(w) {}
  // Template output goes through ResponseWriter::write, so it is buffered and streamed in chunks
  // instead of built whole.
  void write(std::string_view s) override { w_.write(s); }

 private:
  ResponseWriter& w_;
};

}  // namespace

// Each page gets its own set with the layout parsed first and then the page, so pages may define
// the same template names without clashing; the map is keyed by the bare page name, such as
// "hosts", which render looks up. Any missing or unparsable file fails the whole build.
Result<std::map<std::string, tmpl::Set, std::less<>>> buildTemplateSets() {
  std::map<std::string, tmpl::Set, std::less<>> sets;
  const EmbeddedFile* layout = findEmbedded("templates/layout.html");
  if (layout == nullptr) return fail("templates/layout.html missing");
  for (const char* page :
       {"setup", "login", "subnets", "hosts", "host", "events", "dashboard", "settings"}) {
    tmpl::Set s(pageFuncs());
    if (auto r = s.parse("templates/layout.html", std::string_view(layout->data, layout->size));
        !r) {
      return std::unexpected(r.error());
    }
    const std::string name = std::string("templates/") + page + ".html";
    const EmbeddedFile* f = findEmbedded(name);
    if (f == nullptr) return fail(name + " missing");
    if (auto r = s.parse(name, std::string_view(f->data, f->size)); !r)
      return std::unexpected(r.error());
    sets.emplace(page, std::move(s));
  }
  return sets;
}

// Defaults stay when nobody is signed in or any database step fails or finds no row; a stored
// value overrides a default only when it is exactly "dark", "wide" or "compact".
userPrefs Server::readPrefs(const Request& r) {
  userPrefs p;
  if (r.userID == 0) return p;
  auto l = db->acquire();
  if (!l) return p;
  auto st = (*l)->prepare("SELECT ui_theme, ui_layout, ui_density FROM users WHERE id = ?");
  if (!st) return p;
  st->bind(1, r.userID);
  auto row = st->step();
  if (!row || !*row) return p;
  if (st->textView(0) == "dark") p.Theme = "dark";
  if (st->textView(1) == "wide") p.Layout = "wide";
  if (st->textView(2) == "compact") p.Density = "compact";
  return p;
}

void Server::render(ResponseWriter& w, Request& r, std::string_view page, pageData data) {
  auto it = tmpls.find(page);
  if (it == tmpls.end()) {
    httpError(w, "template not found", 500);
    return;
  }
  data.Prefs = readPrefs(r);
  // The cookie header must be added before execute writes the first body byte, after which headers
  // can no longer change.
  data.CSRF = ensureCSRFCookie(w, r, trustProxy, logger.get());
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  ResponseSink sink(w);
  auto res = it->second.execute("layout", tmpl::toValue(data), sink);
  // A template error is only logged: part of the page may already be sent, so no error page can
  // follow.
  if (!res) logger->error("render", {{"page", page}, {"err", res.error()}});
}

}  // namespace netroster::web
