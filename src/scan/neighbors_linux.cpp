// The Linux neighbour table reader: the kernel's ARP table in /proc/net/arp.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "scan/scanner.h"

namespace netroster::scan {

netroster::Result<NeighborMap> ReadNeighbors() {
  std::ifstream in("/proc/net/arp");
  if (!in) return fail(std::string("open /proc/net/arp: ") + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("read /proc/net/arp: read error");
  return parseProcNetArp(ss.str());
}

}  // namespace netroster::scan
