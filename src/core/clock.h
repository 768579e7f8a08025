// Wall-clock time as whole Unix seconds, the form every table stores.
#pragma once

#include <chrono>
#include <cstdint>

namespace netroster::core {

// A point in time as whole seconds since the Unix epoch (fraction dropped).
inline int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The current time in whole Unix seconds.
inline int64_t unixNow() {
  return unixSeconds(std::chrono::system_clock::now());
}

}  // namespace netroster::core
