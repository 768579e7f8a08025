// The command line: -name value, -name=value (a second leading dash is also
// accepted), a boolean switched by -name or -name=true|false, parsing stopped
// at the first non-option or after "--".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace netroster::core {

struct Options {
  std::string addr = ":8080";       // HTTP listen address
  std::string db = "netroster.db";  // database file path
  std::string setupToken;           // first-run setup token; empty: generated
  bool trustProxy = false;          // believe X-Forwarded-* headers
  int64_t eventRetentionDays = 90;  // purge events older than this; <= 0 keeps all
};

enum class ParseOutcome { Ok, Help, Error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;  // what the caller should do
  std::string problem;                      // the parser's message on Error
  Options options;                          // the parsed options on Ok
};

// Parses `args` (without the program name).
ParseResult parseCommandLine(const std::vector<std::string>& args);

// The usage listing, options in alphabetical order, for program `prog`.
std::string usage(const std::string& prog);

}  // namespace netroster::core
