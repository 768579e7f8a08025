// The scan scheduler: one background task that scans due subnets every tick
// and triggered subnets as soon as it is idle, one scan at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/log.h"
#include "db/db.h"
#include "scan/scanner.h"

namespace netroster::scan {

class Scheduler {
 public:
  static constexpr std::size_t kTriggerCapacity = 32;

  Scheduler(std::shared_ptr<db::Database> db, std::shared_ptr<Scanner> scanner,
            std::shared_ptr<core::Logger> logger,
            std::chrono::milliseconds tick = std::chrono::seconds(15));

  // Runs passes and triggered scans until `stop` fires.
  void Run(std::stop_token stop);
  // Queues a scan of the subnet; never blocks; dropped when the queue is full.
  void Trigger(int64_t subnetID);

  void pass(std::stop_token stop);
  void scanSubnet(std::stop_token stop, int64_t subnetID);

  std::size_t queued();

 private:
  // Constant after construction.
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<Scanner> scanner_;
  std::shared_ptr<core::Logger> logger_;
  std::chrono::milliseconds tick_;
  // The trigger queue, guarded by mu_.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<int64_t> trigger_;
};

// A scheduler created with NewScheduler semantics.
std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<db::Database> db,
                                        std::shared_ptr<Scanner> scanner,
                                        std::shared_ptr<core::Logger> logger);

}  // namespace netroster::scan
