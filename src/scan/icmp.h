// The ICMP echo sweeper: one socket per address family, opened once (raw
// first, then the unprivileged datagram kind), each used by one sweep at a
// time. A sweep sends one echo request per address and collects the senders
// of echo replies until `wait` after the last echo. Replies are read while
// the echoes are still going out, so a large subnet does not overflow the
// socket's receive buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "scan/address.h"

namespace netroster::scan {

// One open ICMP socket, behind an interface so the sweep logic can be tested
// without privileges.
class IcmpConn {
 public:
  enum class ReadStatus { Ok, Timeout, Error };
  struct Packet {
    ReadStatus status = ReadStatus::Error;  // outcome of the read
    std::size_t len = 0;                    // bytes of ICMP message (IP header removed)
    std::vector<uint8_t> sender;            // sender's IP bytes (4 or 16), empty if unknown
  };
  virtual ~IcmpConn() = default;
  // Sends one datagram; false on error.
  virtual bool sendTo(const IPAddr& dst, std::span<const uint8_t> msg) = 0;
  // Reads one datagram into `buf`, waiting at most `wait`.
  virtual Packet readFrom(std::span<uint8_t> buf, std::chrono::milliseconds wait) = 0;
};

// Opens a socket of the family; `raw` picks the raw kind, else datagram.
using IcmpOpener = std::function<netroster::Result<std::unique_ptr<IcmpConn>>(bool v6, bool raw)>;

// The platform's sockets.
netroster::Result<std::unique_ptr<IcmpConn>> openPlatformIcmp(bool v6, bool raw);

struct icmpFamily {
  std::unique_ptr<IcmpConn> conn;  // the open socket
  std::string mode;                // "raw" or "udp"
  bool v6 = false;                 // ICMPv6 family
  std::mutex mu;                   // held for the whole of one sweep

  std::set<IPAddr> sweep(std::stop_token stop, const std::vector<IPAddr>& addrs,
                         std::chrono::milliseconds wait);
};

netroster::Result<std::unique_ptr<icmpFamily>> openICMPFamily(bool v6, const IcmpOpener& open);

class ICMP {
 public:
  std::unique_ptr<icmpFamily> v4;  // null when IPv4 did not open
  std::unique_ptr<icmpFamily> v6;  // null when IPv6 did not open

  // The addresses (of any family) that sent an echo reply within the window.
  std::set<IPAddr> Sweep(std::stop_token stop, const std::vector<IPAddr>& addrs,
                         std::chrono::milliseconds wait);
  // "v4=raw,v6=udp", "v4=raw", ... or "none".
  std::string Mode() const;
};

// Opens both families; fails only when neither opens.
netroster::Result<std::shared_ptr<ICMP>> NewICMP(std::shared_ptr<core::Logger> logger,
                                                 const IcmpOpener& open = openPlatformIcmp);

// The 17-byte echo request: type, code, checksum, identifier, sequence and
// the data "netroster". The IPv4 checksum is computed; ICMPv6 leaves it 0.
std::vector<uint8_t> encodeEcho(bool v6, uint16_t id, uint16_t seq);

// The identifier of every echo: the low 16 bits of the process id.
uint16_t echoIdentifier();

// The sender of a reply as an address: IPv4-mapped forms become IPv4.
std::optional<IPAddr> parseReplyAddr(std::span<const uint8_t> sender, bool v6Family);

// Adds the sender to `out` when the message is an ICMP message of the
// wanted type with at least an identifier and sequence.
void handleReply(std::span<const uint8_t> sender, std::span<const uint8_t> msg, bool v6Family,
                 uint8_t wantedType, std::set<IPAddr>& out);

}  // namespace netroster::scan
