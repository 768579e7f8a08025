// Request helpers, rendering helpers and the CSV writer, without sockets.
#include <gtest/gtest.h>

#include "web/app.h"
#include "web/csv.h"
#include "web/middleware.h"

using namespace netroster::web;

TEST(Web, RelTime) {
  const int64_t now = 1'000'000;
  struct Case {
    int64_t ts;
    const char* want;
  } cases[] = {{0, "never"},
               {now + 1, "in the future"},
               {now, "0s ago"},
               {now - 59, "59s ago"},
               {now - 60, "1m ago"},
               {now - 3599, "59m ago"},
               {now - 3600, "1h ago"},
               {now - 86399, "23h ago"},
               {now - 86400, "1d ago"},
               {now - 47 * 3600, "1d ago"}};
  // The cases pin the unit boundaries at 60, 3600 and 86400 seconds. Values are floored, so 47
  // hours shows "1d ago", 0 means "never" and any time after now shows "in the future".
  for (const auto& c : cases) EXPECT_EQ(relTime(c.ts, now), c.want) << c.ts;
}

TEST(Web, ClientIPAndHTTPS) {
  Request r;
  r.remoteAddr = "[::1]:5555";
  r.headers = {{"X-Forwarded-For", "10.0.0.1, 192.168.1.5"}, {"X-Forwarded-Proto", "HTTPS"}};
  // Without trust, the address comes from remoteAddr with the brackets and port removed. With
  // trust, the last X-Forwarded-For entry is used.
  EXPECT_EQ(clientIP(r, false), "::1");
  EXPECT_EQ(clientIP(r, true), "192.168.1.5");
  // The scheme test is case-sensitive, so "HTTPS" does not count. It only counts at all when the
  // proxy is trusted.
  EXPECT_FALSE(isHTTPS(r, true));
  r.headers = {{"X-Forwarded-For", "10.0.0.1,"}, {"X-Forwarded-Proto", "https"}};
  // A trailing comma leaves an empty last entry, which gives an empty client IP.
  EXPECT_EQ(clientIP(r, true), "");
  EXPECT_TRUE(isHTTPS(r, true));
  EXPECT_FALSE(isHTTPS(r, false));
  r.remoteAddr = "127.0.0.1:80";
  EXPECT_EQ(clientIP(r, false), "127.0.0.1");
}

TEST(Web, SafeRedirect) {
  // Only targets beginning with a single '/' are accepted. Relative paths, "//" or "/\" prefixes
  // and absolute URLs all fall back to the default.
  EXPECT_EQ(safeRedirect("", "/f"), "/f");
  EXPECT_EQ(safeRedirect("subnets", "/f"), "/f");
  EXPECT_EQ(safeRedirect("//evil.example", "/f"), "/f");
  EXPECT_EQ(safeRedirect("/\\evil.example", "/f"), "/f");
  EXPECT_EQ(safeRedirect("https://evil.example/", "/f"), "/f");
  EXPECT_EQ(safeRedirect("/subnets/3?x=1", "/f"), "/subnets/3?x=1");
}

TEST(Web, CompactLockoutTime) {
  using namespace std::chrono;
  EXPECT_EQ(compactDuration(minutes(15)), "15m0s");
  EXPECT_EQ(compactDuration(minutes(14) + seconds(5) + milliseconds(400)), "14m5s");
  // Values are rounded to the nearest second, so 41.5 s gives 42s and 14m5.4s gives 14m5s. Zero
  // units below the largest unit are still written out.
  EXPECT_EQ(compactDuration(seconds(41) + milliseconds(500)), "42s");
  EXPECT_EQ(compactDuration(hours(1)), "1h0m0s");
  EXPECT_EQ(compactDuration(nanoseconds(0)), "0s");
}

TEST(Web, CSVQuoting) {
  std::string out;
  csvRecord(out,
            {"plain", "", "a,b", "say \"hi\"", "two\nlines", " lead", "\\.", "\t", "x\\.", "é"});
  // Fields with a comma, quote, newline, leading space or tab, or that begin with "\.", are
  // quoted, with inner quotes doubled. "x\." and "é" pass through as they are.
  EXPECT_EQ(out,
            "plain,,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\" lead\",\"\\.\",\"\t\",x\\.,é\n");
  EXPECT_EQ(rfc3339UTC(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339UTC(1714564800), "2024-05-01T12:00:00Z");
}

TEST(Web, PathsFormsAndCookies) {
  // Slashes are collapsed and "." and ".." resolved, a trailing slash is kept, and ".." cannot
  // climb above the root.
  EXPECT_EQ(cleanPath("//subnets"), "/subnets");
  EXPECT_EQ(cleanPath("/a/./b/../c/"), "/a/c/");
  EXPECT_EQ(cleanPath("/.."), "/");
  Request r;
  r.method = "POST";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
               {"Cookie", "a=1; csrf=\"tok\"; csrf=second; bad name=x"}};
  r.body = "x=1&x=2&name=a+b%21";
  r.rawQuery = "x=3&q=4";
  // Body values come before query values, so formValue takes the first body value and formValues
  // lists the body values then the query values. '+' decodes to a space.
  EXPECT_EQ(r.formValue("x"), "1");
  EXPECT_EQ(r.formValues("x"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(r.formValue("name"), "a b!");
  EXPECT_EQ(r.formValue("q"), "4");
  // The first csrf cookie wins and its surrounding quotes are removed. The malformed "bad name"
  // pair does not stop the parse.
  EXPECT_EQ(r.cookie("csrf"), "tok");
  EXPECT_FALSE(r.cookie("missing"));
  Request bad;
  bad.method = "POST";
  bad.body = "x=%zz";
  EXPECT_FALSE(bad.parseForm());
  Request mp;
  mp.method = "POST";
  mp.headers = {{"Content-Type", "multipart/form-data; boundary=XX"}};
  mp.body = "--XX\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\nabc\r\n--XX--\r\n";
  mp.rawQuery = "csrf_token=query";
  // A multipart body field takes precedence over the same name in the query string.
  EXPECT_EQ(mp.formValue("csrf_token"), "abc");
}

TEST(Web, CSRFCookieIsReusedOnlyWhenLongEnough) {
  Request r;
  RecordedResponse w;
  // A 31-character token is too short to reuse, so a fresh 64-character token is issued. Its
  // Max-Age of 31536000 seconds is 365 days.
  r.headers = {{"Cookie", "csrf=" + std::string(31, 'x')}};
  std::string tok = ensureCSRFCookie(w, r, false, nullptr);
  EXPECT_EQ(tok.size(), 64u);
  ASSERT_EQ(w.getHeader("Set-Cookie"),
            "csrf=" + tok + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
  Request r2;
  RecordedResponse w2;
  r2.headers = {{"Cookie", "csrf=" + std::string(32, '!')}};
  // At 32 characters the existing token is kept and no Set-Cookie header is written.
  EXPECT_EQ(ensureCSRFCookie(w2, r2, false, nullptr), std::string(32, '!'));
  EXPECT_FALSE(w2.getHeader("Set-Cookie"));
}
