// Command-line parsing and the usage listing.
#include "core/flags.h"

#include <cctype>
#include <limits>
#include <optional>

namespace netroster::core {

namespace {

enum class Kind { String, Int, Bool };

struct Flag {
  const char* name;
  Kind kind;
  const char* help;
  const char* def;  // default as shown in the usage; nullptr when not shown
};

// Alphabetical: the usage listing prints them in this order.
constexpr Flag kFlags[] = {
    {"addr", Kind::String, "HTTP listen address", "\":8080\""},
    {"db", Kind::String, "SQLite database file path", "\"netroster.db\""},
    {"event-retention-days", Kind::Int, "purge scan events older than N days (0 = keep forever)",
     "90"},
    {"setup-token", Kind::String,
     "one-time token required for first-run /setup (random + logged if empty and no users exist)",
     nullptr},
    {"trust-proxy", Kind::Bool, "honor X-Forwarded-Proto / X-Forwarded-For from a reverse proxy",
     nullptr},
};

// This is a linear search by exact name, so only names in kFlags are found.
const Flag* findFlag(const std::string& name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Only these exact spellings are accepted; "yes" or "tRuE" give nullopt.
std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Integer in the forms the option accepts: optional sign, then decimal,
// 0x hexadecimal, 0o or leading-0 octal, or 0b binary; underscores only
// between digits of a prefixed form. Returns the problem on failure.
std::optional<std::string> parseInt(std::string s, int64_t& out) {
  // The sign is removed first and applied at the end, so "-0x10" gives -16.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  bool prefixed = false;
  // Any text of two or more characters that starts with 0 is either prefixed or octal: "0x1f" is
  // base 16, "017" is base 8 (15), and "0" alone stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, prefixed = true;
    if (p == 'o') base = 8, prefixed = true;
    if (p == 'b') base = 2, prefixed = true;
    if (prefixed) {
      s.erase(0, 2);
    } else {
      // In the leading-0 octal form the 0 stays in the text and is read as a digit, which does not
      // change the value.
      base = 8;
    }
  }
  // Nothing is left after the sign or prefix, as with "-" or "0x", so parsing fails.
  if (s.empty()) return "parse error";
  uint64_t v = 0;
  bool range = false;
  // prev starts as '_', so a leading underscore fails as a double underscore, and the check after
  // the loop rejects a trailing one.
  char prev = '_';
  for (char c : s) {
    if (c == '_') {
      // Underscores are allowed only with a prefix or in octal, since leading-0 text has base 8:
      // "1_000" fails, while "0x1_000" gives 4096.
      if (!prefixed && base != 8) return "parse error";
      if (prev == '_') return "parse error";
      prev = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return "parse error";
    }
    // Hex letters are read in every base and rejected when the digit is not below the base, so 'a'
    // in decimal text fails.
    if (d >= base) return "parse error";
    // An overflow of the unsigned accumulator is only noted and scanning goes on, so a later bad
    // character is still reported as a parse error rather than a range error.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      range = true;
    } else {
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    prev = c;
  }
  if (prev == '_') return "parse error";
  // The magnitude limit is 2^63 for negative values and 2^63−1 otherwise, so
  // "-9223372036854775808" fits.
  const uint64_t lim = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (range || v > lim) return "value out of range";
  // 0 - v wraps in unsigned arithmetic to the two's-complement pattern, so v = 2^63 becomes the
  // minimum int64.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return std::nullopt;
}

}  // namespace

ParseResult parseCommandLine(const std::vector<std::string>& args) {
  ParseResult r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any argument not starting with '-' stops parsing, and every argument after it
    // is left unread.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends parsing
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends parsing
    }
    std::string name = a.substr(dashes);
    // Text such as "---x", "-=v" or "--=" is a syntax error.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.outcome = ParseOutcome::Error;
      r.problem = "bad flag syntax: " + a;
      return r;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* f = findFlag(name);
    if (f == nullptr) {
      // -h and -help are not in the table, so they are looked for only after the lookup fails.
      if (name == "h" || name == "help") {
        r.outcome = ParseOutcome::Help;
        return r;
      }
      r.outcome = ParseOutcome::Error;
      r.problem = "flag provided but not defined: -" + name;
      return r;
    }
    // A boolean never takes the next argument: "-trust-proxy false" sets true, and "false" then
    // ends parsing as the first non-option.
    if (f->kind == Kind::Bool) {
      bool b = true;
      if (value) {
        auto pb = parseBool(*value);
        if (!pb) {
          r.outcome = ParseOutcome::Error;
          r.problem = "invalid boolean value \"" + *value + "\" for -" + name + ": parse error";
          return r;
        }
        b = *pb;
      }
      // trustProxy is the only Bool flag in the table, so it is set directly.
      r.options.trustProxy = b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        r.outcome = ParseOutcome::Error;
        r.problem = "flag needs an argument: -" + name;
        return r;
      }
      // The next argument is taken as the value even when it starts with '-'.
      value = args[++i];
    }
    if (f->kind == Kind::Int) {
      int64_t v = 0;
      if (auto problem = parseInt(*value, v)) {
        r.outcome = ParseOutcome::Error;
        r.problem = "invalid value \"" + *value + "\" for flag -" + name + ": " + *problem;
        return r;
      }
      // event-retention-days is the only Int flag in the table.
      r.options.eventRetentionDays = v;
    } else if (name == "addr") {
      r.options.addr = *value;
    } else if (name == "db") {
      r.options.db = *value;
    } else {
      r.options.setupToken = *value;
    }
  }
  return r;
}

// Each entry is "  -name" plus a type word, then a newline, four spaces and a tab, then the help
// and any default; Bool flags show no type word.
std::string usage(const std::string& prog) {
  std::string out = "Usage of " + prog + ":\n";
  for (const auto& f : kFlags) {
    out += "  -";
    out += f.name;
    if (f.kind == Kind::String) out += " string";
    if (f.kind == Kind::Int) out += " int";
    out += "\n    \t";
    out += f.help;
    if (f.def != nullptr) {
      out += " (default ";
      out += f.def;
      out += ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace netroster::core
