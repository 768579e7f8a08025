/*
 * Table-driven checks of CIDR enumeration, IP text parsing and formatting, and text ordering of
 * addresses. Enumerations must be strictly ascending. IPv4 prefixes up to /30 drop the network and
 * broadcast addresses, while /31, /32 and IPv6 keep every address. Prefixes wider than /16 (IPv4)
 * or /120 (IPv6) fail with a size error. Non-canonical text fails as invalid CIDR.
 */
#include "scan/address.h"

#include <gtest/gtest.h>

using namespace netroster::scan;

TEST(Address, Enumeration) {
  struct Case {
    const char* cidr;
    std::size_t count;
    const char* first;
    const char* last;
    // The first three fields are checked only when err is nullptr.
    const char* err;  // prefix of the error, or nullptr
  } cases[] = {
      {"192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254", nullptr},
      {"192.168.1.77/24", 254, "192.168.1.1", "192.168.1.254", nullptr},
      {"10.0.0.0/30", 2, "10.0.0.1", "10.0.0.2", nullptr},
      {"10.0.0.0/31", 2, "10.0.0.0", "10.0.0.1", nullptr},
      {"10.0.0.9/32", 1, "10.0.0.9", "10.0.0.9", nullptr},
      {"10.20.0.0/16", 65534, "10.20.0.1", "10.20.255.254", nullptr},
      {"10.0.0.0/15", 0, nullptr, nullptr, "prefix /15 too large (max /16 for this family)"},
      {"10.0.0.0/8", 0, nullptr, nullptr, "prefix /8 too large (max /16 for this family)"},
      {"fd00::/120", 256, "fd00::", "fd00::ff", nullptr},
      {"fd00::/119", 0, nullptr, nullptr, "prefix /119 too large (max /120 for this family)"},
      {"fd00::/64", 0, nullptr, nullptr, "prefix /64 too large (max /120 for this family)"},
      {"2001:db8::1/128", 1, "2001:db8::1", "2001:db8::1", nullptr},
      {"::ffff:10.0.0.0/120", 256, "::ffff:10.0.0.0", "::ffff:10.0.0.255", nullptr},
      {"255.255.255.0/24", 254, "255.255.255.1", "255.255.255.254", nullptr},
      {"255.255.255.254/31", 2, "255.255.255.254", "255.255.255.255", nullptr},
      {"abc", 0, nullptr, nullptr, "invalid CIDR"},
      {"10.0.0.0", 0, nullptr, nullptr, "invalid CIDR"},
      {"10.0.0.0/33", 0, nullptr, nullptr, "invalid CIDR"},
      {"10.0.0.0/08", 0, nullptr, nullptr, "invalid CIDR"},
      {"fe80::1%eth0/128", 0, nullptr, nullptr, "invalid CIDR"},
      {"010.0.0.0/24", 0, nullptr, nullptr, "invalid CIDR"},
  };
  for (const auto& c : cases) {
    auto r = enumerateIPs(c.cidr);
    if (c.err) {
      ASSERT_FALSE(r) << c.cidr;
      EXPECT_TRUE(r.error().msg.starts_with(c.err)) << c.cidr << ": " << r.error().msg;
      continue;
    }
    // gtest builds the streamed message only when the assertion fails, so r.error() is read only
    // on an error result.
    ASSERT_TRUE(r) << c.cidr << ": " << r.error().msg;
    ASSERT_EQ(r->size(), c.count) << c.cidr;
    EXPECT_EQ(formatIP(r->front()), c.first);
    EXPECT_EQ(formatIP(r->back()), c.last);
    // Strictly increasing order also rules out duplicates.
    for (std::size_t i = 1; i < r->size(); ++i) ASSERT_LT((*r)[i - 1], (*r)[i]);
  }
}

TEST(Address, TextForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"FD00::A", "fd00::a"},
      {"10.0.0.7", "10.0.0.7"},
  };
  for (const auto& c : cases) {
    auto a = parseIP(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(formatIP(*a), c.out) << c.in;
  }
  // These fail on too few or too many parts, an octet over 255, two :: runs, a leading colon, or a
  // leading zero.
  for (const char* bad :
       {"1.2.3", "1.2.3.4.5", "256.1.1.1", "1::2::3", ":1", "1:2:3:4:5:6:7:8:9", "01.2.3.4", "x"}) {
    EXPECT_FALSE(parseIP(bad)) << bad;
  }
}

// Unparsable text sorts first. IPv4 compares by numeric value (9 < 10 < 100, not as strings), then
// the ::ffff: mapped address, then IPv6.
TEST(Address, HostOrder) {
  std::vector<std::string> v = {"fd00::1",  "10.0.0.100",     "junk",
                                "10.0.0.9", "::ffff:1.2.3.4", "10.0.0.10"};
  std::sort(v.begin(), v.end(),
            [](const auto& a, const auto& b) { return compareAddrText(a, b) < 0; });
  EXPECT_EQ(v, (std::vector<std::string>{"junk", "10.0.0.9", "10.0.0.10", "10.0.0.100",
                                         "::ffff:1.2.3.4", "fd00::1"}));
}
