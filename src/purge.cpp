// Event retention purge.
#include "purge.h"

#include "core/clock.h"
#include "core/stop.h"

namespace netroster {

void purgeOnce(std::stop_token stop, db::Database& db, std::chrono::seconds retention,
               core::Logger& logger, int64_t nowUnix) {
  // With 7 days of retention (604800 s) and nowUnix 1000000, cutoff is 395200: an event at ts
  // 395199 is deleted, and one at exactly 395200 is kept.
  const int64_t cutoff = nowUnix - retention.count();
  auto lease = db.acquire();
  if (!lease) {
    logger.error("scan_events purge", {{"err", lease.error()}});
    return;
  }
  lease->runUnder(stop);
  auto n = (*lease)->exec("DELETE FROM scan_events WHERE ts < ?", cutoff);
  if (!n) {
    logger.error("scan_events purge", {{"err", n.error()}});
    return;
  }
  // Logs only when rows were removed, so a purge that finds nothing old stays silent; a failure
  // above is logged and the caller's loop goes on.
  if (*n > 0) {
    logger.info(
        "scan_events purged",
        {{"deleted", *n}, {"retention", std::chrono::duration_cast<core::Duration>(retention)}});
  }
}

void purgeEvents(std::stop_token stop, std::shared_ptr<db::Database> db,
                 std::chrono::seconds retention, std::shared_ptr<core::Logger> logger,
                 std::chrono::milliseconds period) {
  purgeOnce(stop, *db, retention, *logger, core::unixNow());
  core::Ticker t(period);
  while (t.wait(stop)) purgeOnce(stop, *db, retention, *logger, core::unixNow());
}

}  // namespace netroster
