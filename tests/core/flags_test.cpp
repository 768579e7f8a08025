/*
 * Tests parseCommandLine and usage. Flags take one or two dashes, and a value comes either after
 * '=' or as the next argument, except for booleans, which take a value only after '='. Parsing
 * stops at the first non-option or at "--". Failures give an Error outcome with exact problem
 * text, -h and --help give Help, and usage lists every option by name with its type, description
 * and default.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

using namespace netroster::core;

TEST(Flags, Forms) {
  // Covers each form: a value as the next argument, a double dash with '=', a bare boolean, and an
  // integer after '='.
  auto r = parseCommandLine({"-addr", "127.0.0.1:9000", "--db=x.db", "-trust-proxy",
                             "-event-retention-days=7", "-setup-token", "tok"});
  ASSERT_EQ(r.outcome, ParseOutcome::Ok) << r.problem;
  EXPECT_EQ(r.options.addr, "127.0.0.1:9000");
  EXPECT_EQ(r.options.db, "x.db");
  EXPECT_TRUE(r.options.trustProxy);
  EXPECT_EQ(r.options.eventRetentionDays, 7);
  EXPECT_EQ(r.options.setupToken, "tok");
}

TEST(Flags, DefaultsAndStops) {
  auto r = parseCommandLine({});
  EXPECT_EQ(r.options.addr, ":8080");
  EXPECT_EQ(r.options.db, "netroster.db");
  EXPECT_EQ(r.options.eventRetentionDays, 90);
  EXPECT_FALSE(r.options.trustProxy);
  // A boolean never takes the next argument; parsing stops at a non-option.
  r = parseCommandLine({"-trust-proxy", "false", "-addr", ":1"});
  EXPECT_TRUE(r.options.trustProxy);
  EXPECT_EQ(r.options.addr, ":8080");
  // Arguments after "--" are not parsed, so the unknown -bogus raises no error.
  r = parseCommandLine({"--", "-bogus"});
  EXPECT_EQ(r.outcome, ParseOutcome::Ok);
  r = parseCommandLine({"-trust-proxy=false"});
  EXPECT_FALSE(r.options.trustProxy);
  // A negative count is accepted here; no range beyond int64 is enforced.
  r = parseCommandLine({"-event-retention-days=-5"});
  EXPECT_EQ(r.options.eventRetentionDays, -5);
}

TEST(Flags, Problems) {
  // Each case pairs arguments with the expected outcome and the exact problem text; Help cases
  // carry an empty problem. A number beyond int64 gives "value out of range", which is distinct
  // from "parse error".
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    const char* problem;
  } cases[] = {
      {{"-bogus"}, ParseOutcome::Error, "flag provided but not defined: -bogus"},
      {{"-addr"}, ParseOutcome::Error, "flag needs an argument: -addr"},
      {{"-event-retention-days=abc"},
       ParseOutcome::Error,
       "invalid value \"abc\" for flag -event-retention-days: parse error"},
      {{"-event-retention-days=99999999999999999999"},
       ParseOutcome::Error,
       "invalid value \"99999999999999999999\" for flag -event-retention-days: value out of range"},
      {{"-trust-proxy=maybe"},
       ParseOutcome::Error,
       "invalid boolean value \"maybe\" for -trust-proxy: parse error"},
      {{"---x"}, ParseOutcome::Error, "bad flag syntax: ---x"},
      {{"-h"}, ParseOutcome::Help, ""},
      {{"--help"}, ParseOutcome::Help, ""},
  };
  for (const auto& c : cases) {
    auto r = parseCommandLine(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.problem, c.problem);
  }
}

TEST(Flags, UsageListsOptionsAlphabetically) {
  // The boolean flag shows no type and no default; the string and int flags show both, with string
  // defaults quoted.
  const std::string u = usage("netroster");
  EXPECT_EQ(
      u,
      "Usage of netroster:\n"
      "  -addr string\n    \tHTTP listen address (default \":8080\")\n"
      "  -db string\n    \tSQLite database file path (default \"netroster.db\")\n"
      "  -event-retention-days int\n    \tpurge scan events older than N days (0 = keep forever) "
      "(default 90)\n"
      "  -setup-token string\n    \tone-time token required for first-run /setup (random + logged "
      "if empty "
      "and no users exist)\n"
      "  -trust-proxy\n    \thonor X-Forwarded-Proto / X-Forwarded-For from a reverse proxy\n");
}
