/*
 * Checks the log formatting helpers. formatDuration writes durations with unit letters,
 * quoteIfNeeded quotes and escapes values only where needed, and formatLogTime writes local time
 * with milliseconds and zone. Logger builds time, level, msg and key=value lines from these and
 * passes each line to a sink callback.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>

using namespace netroster::core;
using namespace std::chrono;

TEST(Log, DurationsAreWrittenWithUnitLetters) {
  // Hours never roll into days, and fractions drop trailing zeros (90.5 s prints as 1m30.5s).
  // Values under a second use ms, µs or ns, and zero prints as "0s".
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {hours(2160), "2160h0m0s"},     {seconds(90) + milliseconds(500), "1m30.5s"},
      {milliseconds(250), "250ms"},   {nanoseconds(1500), "1.5µs"},
      {nanoseconds(0), "0s"},         {nanoseconds(7), "7ns"},
      {seconds(42), "42s"},           {hours(1), "1h0m0s"},
      {milliseconds(1234), "1.234s"}, {-seconds(3), "-3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(Log, ValuesAreQuotedOnlyWhenTheyNeedIt) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"listening", "listening"},
      {":8080", ":8080"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"back\\slash", "back\\slash"},
      {"em—dash", "em—dash"},
      {"nbsp\xC2\xA0x", "\"nbsp\\u00a0x\""},
      {"bad\xFF", "\"bad\\xff\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"bell\a", "\"bell\\a\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteIfNeeded(c.in), c.want) << c.in;
}

TEST(Log, LineFormat) {
  std::vector<std::string> lines;
  // The sink receives each finished line, including its trailing newline.
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  // Strings print bare, durations go through formatDuration, errors print their message (quoted
  // here for its spaces), and booleans print true or false.
  log.info("listening", {{"addr", ":8080"},
                         {"n", int64_t{42}},
                         {"took", milliseconds(250)},
                         {"err", netroster::Error{"no such file"}},
                         {"ok", true}});
  // A Logger made with only a sink drops debug lines, so only two lines arrive.
  log.debug("hidden");
  log.warn("first-run setup required — enter this token in /setup");
  ASSERT_EQ(lines.size(), 2u);
  // The time field is matched by pattern because it depends on the wall clock and the zone.
  const std::regex want(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg=listening addr=:8080 n=42 took=250ms err="no such file" ok=true\n)");
  EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];
  EXPECT_NE(
      lines[1].find("level=WARN msg=\"first-run setup required — enter this token in /setup\""),
      std::string::npos);
}

TEST(Log, TimeHasMillisecondsAndZone) {
  // TZ is set and tzset called so that formatLogTime uses that zone. UTC prints Z and a one-hour
  // offset prints +01:00. TZ is unset at the end so later tests see the default zone.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatLogTime(system_clock::time_point(milliseconds(1700000000123))),
            "2023-11-14T22:13:20.123Z");
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(formatLogTime(system_clock::time_point(milliseconds(1700000000000))),
            "2023-11-14T23:13:20.000+01:00");
  unsetenv("TZ");
  tzset();
}
