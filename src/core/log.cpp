// Logger, value quoting, time stamps and spans of time.
#include "core/log.h"

#include <cstdio>
#include <ctime>

#include "core/text.h"

namespace netroster::core {

namespace {

// Non-ASCII code points that are not printable: C1 controls, white space,
// format characters, private use and non-characters.
bool printableNonASCII(char32_t cp) {
  // Every code point up to 0x9F, which takes in the C1 controls, is treated as not printable; only
  // non-ASCII code points reach this check.
  if (cp <= 0x9F) return false;
  if (isUnicodeSpace(cp)) return false;
  if (cp == 0xAD || cp == 0x61C || cp == 0x6DD || cp == 0x70F || cp == 0x180E) return false;
  if (cp >= 0x600 && cp <= 0x605) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  // Masking the low 16 bits catches U+FFFE and U+FFFF and the same pair in every plane, for
  // example U+1FFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  // Everything from U+E0000 up, tags and the supplementary private-use planes included, is treated
  // as not printable.
  if (cp >= 0xE0000) return false;
  return true;
}

// A value with nothing to escape is logged bare, and empty text is quoted so it shows up as "".
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    Rune r = decodeRune(s.substr(i));
    // A one-byte result at a non-ASCII byte is treated as an invalid byte, which forces quoting.
    if (r.len == 1 || !printableNonASCII(r.cp)) return true;
    i += static_cast<std::size_t>(r.len);
  }
  return false;
}

void appendHex(std::string& out, unsigned v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // This writes exactly `digits` lower-case hex digits, most significant first and zero-padded, so
  // 0x7 with 2 digits gives "07".
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (i * 4)) & 0xF];
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            appendHex(out, b, 2);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    Rune r = decodeRune(s.substr(i));
    if (r.len == 1) {
      out += "\\x";
      appendHex(out, b, 2);
    } else if (printableNonASCII(r.cp)) {
      out.append(s.substr(i, static_cast<std::size_t>(r.len)));
    } else if (r.cp < 0x10000) {
      out += "\\u";
      appendHex(out, r.cp, 4);
    } else {
      out += "\\U";
      appendHex(out, r.cp, 8);
    }
    i += static_cast<std::size_t>(r.len);
  }
  out += '"';
  return out;
}

// Writes v / 10^prec with trailing zeros of the fraction removed.
std::string fixed(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // The low prec digits form the fraction, and insertion starts only at the first nonzero one, so
  // trailing zeros fall away: fixed(1500, 3) gives "1.5" and fixed(2000, 3) gives "2".
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string quoteIfNeeded(std::string_view s) {
  return needsQuoting(s) ? quote(s) : std::string(s);
}

std::string formatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // The negation is done in unsigned arithmetic, so even the minimum int64 yields its magnitude.
  const uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below one second the unit is ns, µs with up to three decimals, or ms with up to six; 1,500,000
  // ns prints "1.5ms".
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fixed(u, 3) + "µs";
    } else {
      out = fixed(u, 6) + "ms";
    }
  } else {
    const uint64_t secsTotal = u / 1'000'000'000ULL;
    const uint64_t fracNs = u % 1'000'000'000ULL;
    const uint64_t hours = secsTotal / 3600;
    const uint64_t mins = (secsTotal / 60) % 60;
    const uint64_t secs = secsTotal % 60;
    // Seconds keep up to nine decimals: 90.5 s gives "1m30.5s", and 3600 s gives "1h0m0s".
    std::string s = fixed(secs * 1'000'000'000ULL + fracNs, 9) + "s";
    if (hours > 0) {
      out = std::to_string(hours) + "h" + std::to_string(mins) + "m" + s;
    } else if (secsTotal >= 60) {
      out = std::to_string(mins) + "m" + s;
    } else {
      out = s;
    }
  }
  return neg ? "-" + out : out;
}

std::string formatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so before 1970 the fraction comes out negative and is moved
  // into the previous second: -1 ms becomes second -1 with frac 999.
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  // This uses local time, and tm_gmtoff is the zone offset in seconds east of UTC.
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  char fr[8];
  std::snprintf(fr, sizeof fr, ".%03ld", frac);
  out += fr;
  const long off = tm.tm_gmtoff;
  // A zero offset is written as Z and any other as ±HH:MM, so -18000 gives -05:00.
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    char z[32];
    std::snprintf(z, sizeof z, "%c%02d:%02d", off < 0 ? '-' : '+', static_cast<int>(a / 3600 % 100),
                  static_cast<int>((a / 60) % 60));
    out += z;
  }
  return out;
}

Logger::Logger(Sink sink, Level min) : sink_(std::move(sink)), min_(min) {}

std::shared_ptr<Logger> Logger::Stdout() {
  // Each line is flushed as soon as it is written, so nothing waits in the stdio buffer.
  return std::make_shared<Logger>([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  // Levels below min_ return here, before any formatting is done.
  if (static_cast<int>(level) < static_cast<int>(min_)) return;
  std::string line = "time=" + formatLogTime(std::chrono::system_clock::now()) + " level=";
  switch (level) {
    case Level::Debug:
      line += "DEBUG";
      break;
    case Level::Info:
      line += "INFO";
      break;
    case Level::Warn:
      line += "WARN";
      break;
    case Level::Error:
      line += "ERROR";
      break;
  }
  // The message and keys are quoted when needed, but attribute values are appended as given, so
  // callers must pass them already formatted.
  line += " msg=" + quoteIfNeeded(msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += quoteIfNeeded(a.key);
    line += '=';
    line += a.value;
  }
  line += '\n';
  // The lock covers only the sink call, so threads build their lines in parallel but each line is
  // written whole, one at a time.
  std::lock_guard lock(mu_);
  sink_(line);
}

}  // namespace netroster::core
