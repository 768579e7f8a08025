// The process logger: one line per record on standard output, written whole
// under one lock, in the key=value text form the operator's tools read:
//
//   time=2026-12-16T07:00:00.000+01:00 level=INFO msg=listening addr=:8080
//
// Values are written bare unless they need quoting (empty, space, '=', '"',
// control characters, Unicode white space, non-printable or invalid UTF-8);
// then they are quoted with backslash escapes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"

namespace netroster::core {

using Duration = std::chrono::nanoseconds;

// Writes a span of time with unit letters: 2160h0m0s, 1m30.5s, 250ms, 1.5µs, 0s.
std::string formatDuration(Duration d);

// Writes a time as RFC 3339 local time with exactly three fractional digits
// and Z or a numeric offset.
std::string formatLogTime(std::chrono::system_clock::time_point t);

// Returns `s` bare when it needs no quoting, else quoted with escapes.
std::string quoteIfNeeded(std::string_view s);

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute of a record; the value is formatted when the attribute is made.
struct Attr {
  std::string key;    // attribute key, lower snake case
  std::string value;  // formatted value, quoted when needed

  Attr(std::string_view k, std::string_view v) : key(k), value(quoteIfNeeded(v)) {}
  Attr(std::string_view k, const char* v) : Attr(k, std::string_view(v)) {}
  Attr(std::string_view k, const std::string& v) : Attr(k, std::string_view(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Attr(std::string_view k, I v)
      : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, Duration d) : key(k), value(quoteIfNeeded(formatDuration(d))) {}
  Attr(std::string_view k, const Error& e) : key(k), value(quoteIfNeeded(e.msg)) {}
};

class Logger {
 public:
  // Receives each complete line, newline included.
  using Sink = std::function<void(std::string_view line)>;

  explicit Logger(Sink sink, Level min = Level::Info);

  // A logger writing to standard output.
  static std::shared_ptr<Logger> Stdout();

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Debug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Error, msg, attrs);
  }

 private:
  // Constant after construction.
  Sink sink_;
  Level min_;
  // Serialises whole lines.
  std::mutex mu_;
};

}  // namespace netroster::core
