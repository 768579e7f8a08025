/*
 * Feeds captured neighbor-table text to two parsers and checks which entries survive, then reads
 * the machine's live table once. The arp -a layout uses CRLF lines and dashed MACs, which come out
 * colon-separated. The Linux-style table keeps MACs in the case given.
 */
#include <gtest/gtest.h>

#include "scan/scanner.h"

using namespace netroster::scan;

TEST(Neighbors, ArpAOutput) {
  const std::string text =
      "\r\n"
      "Interface: 192.168.1.10 --- 0xb\r\n"
      "  Internet Address      Physical Address      Type\r\n"
      "  192.168.1.1           00-11-22-33-44-55     dynamic   \r\n"
      "  192.168.1.255         ff-ff-ff-ff-ff-ff     static    \r\n"
      "  192.168.1.77          00-00-00-00-00-00     invalid   \r\n"
      "  224.0.0.22            01-00-5e-00-00-16     static    \r\n"
      "  10.0.0.5              aa-aa-aa-aa-aa-aa     dynamic   \r\n"
      "\r\n"
      "Interface: 10.0.0.2 --- 0xc\r\n"
      "  Internet Address      Physical Address      Type\r\n"
      "  10.0.0.5              bb-bb-bb-bb-bb-bb     dynamic\n"
      "No ARP Entries Found.\n"
      "short line\n";
  auto m = parseArpA(text);
  EXPECT_EQ(m, (NeighborMap{{"192.168.1.1", "00:11:22:33:44:55"},
                            {"224.0.0.22", "01:00:5e:00:00:16"},
                            {"10.0.0.5", "bb:bb:bb:bb:bb:bb"}}));
  EXPECT_TRUE(parseArpA("No ARP Entries Found.\r\n").empty());
}

TEST(Neighbors, LinuxTable) {
  const std::string text =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "10.0.0.1         0x1         0x2         0a:1B:2c:3d:4e:5f     *        eth0\n"
      "10.0.0.2         0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "10.0.0.3         0x1         0x2         ff:ff:ff:ff:ff:ff     *        eth0\n"
      "<script>         0x1         0x2         11:22:33:44:55:66     *        eth0\n"
      "10.0.0.4         0x1         0x2         not-a-mac             *        eth0\n";
  // Only the first row survives. Rows with an all-zero or all-ones MAC, a non-address IP column or
  // a non-MAC hardware field are dropped.
  EXPECT_EQ(parseProcNetArp(text), (NeighborMap{{"10.0.0.1", "0a:1B:2c:3d:4e:5f"}}));
  // Reading the live table must succeed on the machine running the test.
  auto live = ReadNeighbors();
  EXPECT_TRUE(live) << live.error().msg;
}
