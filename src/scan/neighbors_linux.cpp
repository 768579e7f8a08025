// The Linux neighbour table reader: the kernel's ARP table in /proc/net/arp.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "scan/scanner.h"

namespace netroster::scan {

netroster::Result<NeighborMap> ReadNeighbors() {
  // The calling thread's network namespace; /proc/net follows the process's.
  std::ifstream in("/proc/thread-self/net/arp");
  if (!in) in.open("/proc/net/arp");
  if (!in) return fail(std::string("open /proc/net/arp: ") + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("read /proc/net/arp: read error");
  return parseProcNetArp(ss.str());
}

}  // namespace netroster::scan
