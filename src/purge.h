// The event retention purge: deletes host events older than the retention,
// once at start and then every 24 hours, until the stop signal fires.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "core/log.h"
#include "db/db.h"

namespace netroster {

// The longest retention, in days, that a span of time in nanoseconds holds.
inline constexpr int64_t kMaxRetentionDays = 106751;

// Runs one purge now and then one every `period` until `stop` fires.
void purgeEvents(std::stop_token stop, std::shared_ptr<db::Database> db,
                 std::chrono::seconds retention, std::shared_ptr<core::Logger> logger,
                 std::chrono::milliseconds period = std::chrono::hours(24));

// One purge: deletes events with ts < now - retention (now in Unix seconds).
void purgeOnce(std::stop_token stop, db::Database& db, std::chrono::seconds retention,
               core::Logger& logger, int64_t nowUnix);

}  // namespace netroster
