// The scanner: turns a subnet's CIDR into addresses and finds the live ones
// through four stages in a fixed order (ICMP echo when available, TCP connect
// on the addresses not yet found, the neighbour table, reverse DNS).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "scan/address.h"

namespace netroster::scan {

class ICMP;

// One scanned address.
struct Result {
  std::string IP;        // address text
  bool Alive = false;    // some stage found the host
  std::string MAC;       // from the neighbour table; empty when unknown
  std::string Hostname;  // reverse DNS name; empty when none
  std::string Method;    // "icmp", "tcp" or "arp": the stage that found it
};

using NeighborMap = std::map<std::string, std::string>;
using NeighborReader = std::function<netroster::Result<NeighborMap>()>;

class Scanner {
 public:
  using Duration = std::chrono::milliseconds;

  // The sweeper (may be null: no ICMP stage). Constant after construction.
  std::shared_ptr<ICMP> icmp;
  Duration Timeout{1500};                             // ICMP window and TCP attempt time-out
  std::vector<int> TCPPorts{22, 80, 443, 445, 3389};  // tried in order
  int Workers = 64;                                   // probes at once (TCP and DNS)
  Duration DNSTimeout{2000};                          // one reverse look-up
  Duration DNSOverall{15000};                         // the whole DNS stage
  std::shared_ptr<core::Logger> logger;
  bool icmpEnabled = false;      // answer of ICMPAvailable
  NeighborReader readNeighbors;  // the platform's neighbour table reader

  // Returns every enumerated address with what the stages found, in address
  // order; an error (and no list) only when the CIDR cannot be enumerated.
  virtual netroster::Result<std::vector<Result>> Scan(std::stop_token stop,
                                                      const std::string& cidr);
  virtual ~Scanner() = default;

  bool ICMPAvailable() const { return icmpEnabled; }

  void applyICMP(std::stop_token stop, const std::vector<IPAddr>& addrs,
                 std::vector<Result>& results);
  void tcpSweep(std::stop_token stop, const std::vector<IPAddr>& addrs,
                std::vector<Result>& results);
  void enrichWithNeighbors(std::vector<Result>& results);
  void resolveDNS(std::stop_token stop, std::vector<Result>& results);
};

// Builds the scanner and opens the ICMP sockets; never fails.
std::shared_ptr<Scanner> NewScanner(std::shared_ptr<core::Logger> logger);

// True when a TCP connection to one of `ports` on `ipText` completed.
bool tcpProbe(std::stop_token stop, const std::string& ipText, const std::vector<int>& ports,
              std::chrono::milliseconds timeout);

// The dial address for an address text and port: [v6]:port or v4:port.
std::string dialAddress(const std::string& ipText, int port);

// The first PTR name of the address, one trailing dot removed; empty on any
// failure, time-out or stop.
std::string reverseDNS(std::stop_token stop, const std::string& ipText,
                       std::chrono::milliseconds timeout);

// Points reverse look-ups at the given name servers ("127.0.0.1:5353,..."),
// DNS only; the empty text restores the system's configuration (name servers
// and hosts file). Used by tests that run their own responder.
void setResolverServers(std::string csv);

// Parses the text of the Windows `arp -a` command.
NeighborMap parseArpA(std::string_view text);
// Parses the Linux kernel's /proc/net/arp table.
NeighborMap parseProcNetArp(std::string_view text);
// Reads the platform's neighbour table.
netroster::Result<NeighborMap> ReadNeighbors();

// Runs fn(i) for i in [0, n) on at most `workers` threads at once; returns
// when every call has ended.
void runBounded(std::size_t n, int workers, const std::function<void(std::size_t)>& fn);

}  // namespace netroster::scan
