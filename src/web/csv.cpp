// CSV records and RFC 3339 time stamps.
#include "web/csv.h"

#include <ctime>

#include "core/text.h"

namespace netroster::web {

namespace {
// Only the first rune is tested for white space, and a one-byte rune whose byte is 0x80 or above
// counts as an invalid sequence, never as space. An empty field is never quoted.
bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  const core::Rune r = core::decodeRune(f);
  const bool invalid = r.len == 1 && static_cast<unsigned char>(f[0]) >= 0x80;
  return !invalid && core::isUnicodeSpace(r.cp);
}
}  // namespace

void csvRecord(std::string& out, const std::vector<std::string_view>& fields) {
  bool first = true;
  for (auto f : fields) {
    if (!first) out += ',';
    first = false;
    if (!needsQuotes(f)) {
      out.append(f);
      continue;
    }
    out += '"';
    for (char c : f) {
      // Each double quote is written twice, so a"b is written as "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

std::string rfc3339UTC(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // The time is broken down in UTC whatever the local zone is. The 32-byte buffer holds the
  // 20-character result.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace netroster::web
