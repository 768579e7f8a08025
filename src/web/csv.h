// A CSV writer: comma separated, LF line ends, no byte-order mark. A field is
// quoted when it holds a comma, a double quote, CR or LF, begins with white
// space, or is exactly "\." ; inner quotes are doubled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace netroster::web {

// Appends one record to `out`.
void csvRecord(std::string& out, const std::vector<std::string_view>& fields);

// A time as RFC 3339 UTC with whole seconds, e.g. 2024-05-01T12:00:00Z.
std::string rfc3339UTC(int64_t unixSeconds);

}  // namespace netroster::web
