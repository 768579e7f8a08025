// Scheduler: passes over due subnets, triggered scans, subnet stamps.
#include "scan/scheduler.h"

#include <vector>

#include "core/clock.h"
#include "scan/store.h"

namespace netroster::scan {

Scheduler::Scheduler(std::shared_ptr<db::Database> db, std::shared_ptr<Scanner> scanner,
                     std::shared_ptr<core::Logger> logger, std::chrono::milliseconds tick)
    : db_(std::move(db)), scanner_(std::move(scanner)), logger_(std::move(logger)), tick_(tick) {}

std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<db::Database> db,
                                        std::shared_ptr<Scanner> scanner,
                                        std::shared_ptr<core::Logger> logger) {
  return std::make_shared<Scheduler>(std::move(db), std::move(scanner), std::move(logger));
}

void Scheduler::Trigger(int64_t subnetID) {
  {
    std::lock_guard lock(mu_);
    // At 32 queued ids a trigger is dropped silently; duplicate ids are not merged, so one subnet
    // can take several slots.
    if (trigger_.size() >= kTriggerCapacity) return;
    trigger_.push_back(subnetID);
  }
  // Notified after the lock is released, so the woken Run loop can take mu_ straight away.
  cv_.notify_one();
}

std::size_t Scheduler::queued() {
  std::lock_guard lock(mu_);
  return trigger_.size();
}

void Scheduler::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + tick_;
  // A first pass runs at start; the next timed pass is due one tick later.
  pass(stop);
  for (;;) {
    std::unique_lock lock(mu_);
    // Returns on a stop request, on a queued trigger, or at the next deadline.
    cv_.wait_until(lock, stop, next, [&] { return !trigger_.empty(); });
    if (stop.stop_requested()) return;
    // Triggers are served one per loop before the deadline is checked, so a backlog of them delays
    // timed passes; the lock is released before scanning so Trigger never waits on a scan.
    if (!trigger_.empty()) {
      const int64_t id = trigger_.front();
      trigger_.pop_front();
      lock.unlock();
      scanSubnet(stop, id);
      continue;
    }
    lock.unlock();
    const auto now = Clock::now();
    // Back to waiting when no trigger came and the deadline has not yet been reached.
    if (now < next) continue;
    next += tick_;
    // After a long scan overran the deadline, the next one is set from now rather than firing
    // passes back to back: tick 15 s, next T+15, now T+55 gives T+30, still past, so next becomes
    // T+70.
    if (next <= now) next = now + tick_;
    pass(stop);
  }
}

void Scheduler::pass(std::stop_token stop) {
  std::vector<int64_t> ids;
  {
    // The ids are gathered in their own block so this lease ends before the scans, each of which
    // acquires its own.
    auto lease = db_->acquire();
    if (!lease) {
      logger_->error("scheduler pass query", {{"err", lease.error()}});
      return;
    }
    lease->runUnder(stop);
    // A subnet is due once the seconds since last_scan_at reach scan_interval_sec; a null
    // last_scan_at counts as 0, so a never-scanned subnet is due at once.
    auto st = (*lease)->prepare(
        "SELECT id FROM subnets WHERE scan_enabled = 1 "
        "AND (CAST(strftime('%s','now') AS INTEGER) - COALESCE(last_scan_at, 0)) >= "
        "scan_interval_sec");
    if (!st) {
      logger_->error("scheduler pass query", {{"err", st.error()}});
      return;
    }
    for (bool first = true;; first = false) {
      auto r = st->step();
      if (!r) {
        logger_->error(first ? "scheduler pass query" : "scheduler pass rows",
                       {{"err", r.error()}});
        // An error on the first step ends the pass; a later one keeps the ids already read and
        // scans them.
        if (first) return;
        break;
      }
      if (!*r) break;
      ids.push_back(st->getInt(0));
    }
  }
  for (int64_t id : ids) {
    // Stop is checked between subnets so no further scan starts once it fires.
    if (stop.stop_requested()) return;
    scanSubnet(stop, id);
  }
}

void Scheduler::scanSubnet(std::stop_token stop, int64_t subnetID) {
  std::string cidr;
  {
    auto lease = db_->acquire();
    if (!lease) {
      logger_->error("load subnet", {{"id", subnetID}, {"err", lease.error()}});
      return;
    }
    lease->runUnder(stop);
    auto st = (*lease)->prepare("SELECT cidr FROM subnets WHERE id = ?");
    // A failed prepare is carried into row so one check reports either failure as "load subnet".
    netroster::Result<bool> row =
        st ? st->bind(1, subnetID).step() : netroster::Result<bool>(std::unexpected(st.error()));
    if (!row) {
      logger_->error("load subnet", {{"id", subnetID}, {"err", row.error()}});
      return;
    }
    if (!*row) {
      logger_->error("load subnet", {{"id", subnetID}, {"err", "sql: no rows in result set"}});
      return;
    }
    cidr = st->getText(0);
  }
  logger_->info("scan starting", {{"subnet_id", subnetID}, {"cidr", cidr}});
  const auto start = std::chrono::steady_clock::now();
  auto results = scanner_->Scan(stop, cidr);
  std::string outcome;
  int64_t alive = 0, total = 0;
  // outcome stays empty on success, which clears last_scan_err below; a scan or store failure
  // records its message.
  if (!results) {
    logger_->error("scan failed",
                   {{"subnet_id", subnetID}, {"cidr", cidr}, {"err", results.error()}});
    outcome = results.error().msg;
  } else {
    total = static_cast<int64_t>(results->size());
    for (const auto& r : *results) alive += r.Alive ? 1 : 0;
    auto stored = storeResults(stop, *db_, subnetID, *results);
    if (!stored) {
      outcome = "store: " + stored.error().msg;
      logger_->error("store results", {{"subnet_id", subnetID}, {"err", stored.error()}});
    }
  }
  {
    // The stamp is written even when the scan or store failed, so a failing subnet waits a full
    // interval before it is due again; the update's own result is discarded.
    auto lease = db_->acquire();
    if (lease) {
      lease->runUnder(stop);
      (void)(*lease)->exec("UPDATE subnets SET last_scan_at = ?, last_scan_err = ? WHERE id = ?",
                           core::unixNow(), outcome, subnetID);
    }
  }
  const auto took =
      std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  logger_->info("scan done", {{"subnet_id", subnetID},
                              {"cidr", cidr},
                              {"alive", alive},
                              {"total", total},
                              {"took", std::chrono::duration_cast<core::Duration>(took)},
                              {"err", outcome}});
}

}  // namespace netroster::scan
