// The web application record and the records pages receive.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/limiter.h"
#include "auth/sessions.h"
#include "core/clock.h"
#include "core/log.h"
#include "db/db.h"
#include "scan/scanner.h"
#include "scan/scheduler.h"
#include "tmpl/template.h"
#include "web/http.h"

namespace netroster::web {

// Display preferences of the signed-in user.
struct userPrefs {
  std::string Theme = "light";       // "light" or "dark"
  std::string Layout = "normal";     // "normal" or "wide"
  std::string Density = "standard";  // "standard" or "compact"
  static const tmpl::TypeInfo& tmplType();
};

// The root value of every page template.
struct pageData {
  std::string Title;   // window title
  std::string Flash;   // error or warning message
  std::string Notice;  // informational message
  tmpl::Value Data;    // the page's own record
  userPrefs Prefs;     // filled by render
  std::string CSRF;    // filled by render
  static const tmpl::TypeInfo& tmplType();
};

struct subnetRow {
  int64_t ID = 0;            // subnets.id
  std::string CIDR;          // as entered
  std::string Name;          // label
  bool ScanEnabled = false;  // scan_enabled != 0
  int64_t ScanIntervalSec = 0;
  int64_t LastScanAt = 0;   // 0 when never scanned
  std::string LastScanErr;  // empty after a good scan
  static const tmpl::TypeInfo& tmplType();
};

struct hostView {
  int64_t ID = 0;
  int64_t SubnetID = 0;
  std::string IP;
  std::string MAC;
  std::string HostnameDNS;
  std::string HostnameOverride;
  std::string Status;
  int64_t FirstSeen = 0;
  int64_t LastSeen = 0;
  std::string Comments;
  std::string Tags;
  static const tmpl::TypeInfo& tmplType();
};

struct eventFeedRow {
  int64_t EventID = 0;
  int64_t HostID = 0;
  int64_t SubnetID = 0;
  std::string SubnetCIDR;
  std::string IP;
  std::string EffectiveHostname;  // override when set, else the DNS name
  int64_t TS = 0;
  std::string Event;
  std::string Details;
  static const tmpl::TypeInfo& tmplType();
};

// The data of a subnet's host table page.
struct hostsPageData {
  subnetRow Subnet;             // the subnet
  std::vector<hostView> Hosts;  // its hosts, sorted by address
  bool ICMPAvailable = false;   // the scanner's ICMP stage is in use
  bool ScanQueued = false;      // the page follows a "Scan now"
  static const tmpl::TypeInfo& tmplType();
};

// The columns every subnetRow query selects, and every hostView query.
inline constexpr const char* kSubnetCols =
    "SELECT id, cidr, name, scan_enabled, scan_interval_sec, COALESCE(last_scan_at, 0), "
    "last_scan_err ";
inline constexpr const char* kHostCols =
    "SELECT id, subnet_id, ip, mac, hostname_dns, hostname_override, status, "
    "COALESCE(first_seen, 0), COALESCE(last_seen, 0), comments, tags ";

subnetRow readSubnetRow(const db::Stmt& st);
hostView readHostView(const db::Stmt& st);

// The web application: every handler is an operation of this record.
class Server {
 public:
  std::shared_ptr<core::Logger> logger;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<auth::SessionStore> sessions;
  std::shared_ptr<auth::LoginLimiter> loginLimiter;
  std::shared_ptr<scan::Scanner> scanner;
  std::shared_ptr<scan::Scheduler> scheduler;
  std::map<std::string, tmpl::Set, std::less<>> tmpls;  // page name -> template set
  bool trustProxy = false;
  std::mutex setupMu;      // serialises first-run setup; guards setupToken
  std::string setupToken;  // empty when setup is closed

  // Rendering (render.cpp).
  void render(ResponseWriter& w, Request& r, std::string_view page, pageData data);
  userPrefs readPrefs(const Request& r);

  // First-run setup, sign-in and sign-out.
  void getSetup(Request& r, ResponseWriter& w);
  void postSetup(Request& r, ResponseWriter& w);
  void getLogin(Request& r, ResponseWriter& w);
  void postLogin(Request& r, ResponseWriter& w);
  void postLogout(Request& r, ResponseWriter& w);
  // Dashboard, feed, settings, exports.
  void getIndex(Request& r, ResponseWriter& w);
  void dashboard(Request& r, ResponseWriter& w);
  void events(Request& r, ResponseWriter& w);
  void getSettings(Request& r, ResponseWriter& w);
  void postSettings(Request& r, ResponseWriter& w);
  void exportSubnet(Request& r, ResponseWriter& w);
  void exportEvents(Request& r, ResponseWriter& w);
  // Subnets and hosts.
  void listSubnets(Request& r, ResponseWriter& w);
  void createSubnet(Request& r, ResponseWriter& w);
  void viewSubnet(Request& r, ResponseWriter& w);
  void editSubnet(Request& r, ResponseWriter& w);
  void toggleSubnet(Request& r, ResponseWriter& w);
  void scanSubnet(Request& r, ResponseWriter& w);
  void deleteSubnet(Request& r, ResponseWriter& w);
  void bulkHosts(Request& r, ResponseWriter& w);
  void viewHost(Request& r, ResponseWriter& w);
  void updateHost(Request& r, ResponseWriter& w);

  // Number of users; a failed count is an error.
  Result<int64_t> userCount();
};

struct RouterConfig {
  std::shared_ptr<core::Logger> logger;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<auth::SessionStore> sessions;
  std::shared_ptr<auth::LoginLimiter> loginLimiter;
  std::shared_ptr<scan::Scanner> scanner;
  std::shared_ptr<scan::Scheduler> scheduler;
  std::string setupToken;
  bool trustProxy = false;
};

// Builds the Server record, its template sets, routes and wrappers, and
// returns the outermost handler; a template that does not parse is an error.
Result<Handler> NewRouter(RouterConfig cfg, std::shared_ptr<Server>* out = nullptr);

// Builds the eight page template sets.
Result<std::map<std::string, tmpl::Set, std::less<>>> buildTemplateSets();

// Request helpers.
std::string clientIP(const Request& r, bool trustProxy);
bool isHTTPS(const Request& r, bool trustProxy);
std::string safeRedirect(std::string_view target, std::string_view fallback);
std::string ensureCSRFCookie(ResponseWriter& w, const Request& r, bool trustProxy,
                             core::Logger* logger);

// Template functions.
std::string relTime(int64_t ts, int64_t nowUnix);
// A lockout's time left, rounded to whole seconds: 15m0s, 14m5s, 42s, 0s.
std::string compactDuration(std::chrono::nanoseconds d);
// The path id {id} as a signed 64-bit integer; false when it is not one.
bool pathID(const Request& r, int64_t& id);
// Current time in whole Unix seconds.
using core::unixNow;
// A Set-Cookie value.
std::string cookieText(std::string_view name, std::string_view value, bool secure,
                       std::string_view extra);

}  // namespace netroster::web
