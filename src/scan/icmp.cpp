// The sweep logic, independent of how sockets are opened.
#include "scan/icmp.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

namespace netroster::scan {

namespace {
// kBuf sizes each read buffer; kDrain bounds how long stale replies are thrown away before a
// sweep, and kSlice caps one read's wait so that the reader checks the stop signal and the window
// end at least that often.
constexpr std::size_t kBuf = 1500;
constexpr std::chrono::milliseconds kDrain{10};
constexpr std::chrono::milliseconds kSlice{100};
using SteadyClock = std::chrono::steady_clock;
}  // namespace

// The low 16 bits of the process id, so every echo this process sends carries the same identifier.
uint16_t echoIdentifier() {
  return static_cast<uint16_t>(::getpid() & 0xFFFF);
}

// An 8-byte ICMP header follows the standard layout: type 128 for IPv6 or 8 for IPv4, code 0,
// checksum, then identifier and sequence, both big-endian. A 9-byte payload comes after it.
std::vector<uint8_t> encodeEcho(bool v6, uint16_t id, uint16_t seq) {
  std::array<uint8_t, 17> m{static_cast<uint8_t>(v6 ? 128 : 8),
                            0,
                            0,
                            0,
                            static_cast<uint8_t>(id >> 8),
                            static_cast<uint8_t>(id),
                            static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(seq),
                            'n',
                            'e',
                            't',
                            'r',
                            'o',
                            's',
                            't',
                            'e',
                            'r'};
  // Only IPv4 gets a checksum here: the ones'-complement sum of 16-bit words, taken with the
  // checksum bytes still 0. The odd 17th byte is padded with a zero low byte, and carries are
  // folded back in.
  if (!v6) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < m.size(); i += 2) {
      sum += static_cast<uint32_t>((m[i] << 8) | m[i + 1]);
    }
    sum += static_cast<uint32_t>(m[16] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const auto ck = static_cast<uint16_t>(~sum);
    m[2] = static_cast<uint8_t>(ck >> 8);
    m[3] = static_cast<uint8_t>(ck);
  }
  return std::vector<uint8_t>(m.begin(), m.end());
}

// On the IPv4 family, a 16-byte IPv4-mapped sender is cut to its last four bytes, and lengths
// other than 4 or 16 are refused; unmap turns a mapped sender seen on the IPv6 family into plain
// IPv4.
std::optional<IPAddr> parseReplyAddr(std::span<const uint8_t> sender, bool v6Family) {
  std::vector<uint8_t> b(sender.begin(), sender.end());
  if (b.empty()) return std::nullopt;
  if (!v6Family && b.size() == 16) {
    bool mapped = b[10] == 0xff && b[11] == 0xff;
    for (int i = 0; i < 10 && mapped; ++i) mapped = b[static_cast<std::size_t>(i)] == 0;
    if (mapped) b.erase(b.begin(), b.begin() + 12);
  }
  IPAddr a;
  if (b.size() == 4) {
    std::copy(b.begin(), b.end(), a.b.begin());
  } else if (b.size() == 16) {
    a.v6 = true;
    std::copy(b.begin(), b.end(), a.b.begin());
  } else {
    return std::nullopt;
  }
  return a.unmap();
}

void handleReply(std::span<const uint8_t> sender, std::span<const uint8_t> msg, bool v6Family,
                 uint8_t wantedType, std::set<IPAddr>& out) {
  auto a = parseReplyAddr(sender, v6Family);
  if (!a) return;
  // Messages shorter than 4 bytes are ignored, and echo types also need the full 8-byte header;
  // the sender counts only when the type equals wantedType.
  if (msg.size() < 4) return;
  const uint8_t type = msg[0];
  const bool echoType = v6Family ? (type == 128 || type == 129) : (type == 0 || type == 8);
  if (echoType && msg.size() < 8) return;
  if (type == wantedType) out.insert(*a);
}

std::set<IPAddr> icmpFamily::sweep(std::stop_token stop, const std::vector<IPAddr>& addrs,
                                   std::chrono::milliseconds wait) {
  // Sweeps on the same family run one at a time, because they read from the same conn.
  std::lock_guard lock(mu);
  std::set<IPAddr> result;
  std::vector<uint8_t> buf(kBuf);

  // drain: throw away what arrived between sweeps.
  const auto drainEnd = SteadyClock::now() + kDrain;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(drainEnd - SteadyClock::now());
    if (left.count() <= 0) break;
    if (conn->readFrom(buf, left).status != IcmpConn::ReadStatus::Ok) break;
  }

  // readReplies runs from before the first echo until the window closes.
  using Rep = SteadyClock::rep;
  // Starts at the clock's maximum so the reader keeps going for however long sending takes; it is
  // atomic because this thread sets the real end while the reader polls it.
  std::atomic<Rep> windowEnd{SteadyClock::time_point::max().time_since_epoch().count()};
  const uint8_t wanted = v6 ? 129 : 0;
  // The reader starts before any echo is sent so that early replies are not missed; it alone
  // writes result until it is joined.
  std::thread reader([&] {
    std::vector<uint8_t> rbuf(kBuf);
    for (;;) {
      if (stop.stop_requested()) return;
      const auto end = SteadyClock::time_point(SteadyClock::duration(windowEnd.load()));
      const auto now = SteadyClock::now();
      if (end <= now) return;
      auto slice = kSlice;
      if (end - now < kSlice)
        slice = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
      if (slice.count() <= 0) slice = std::chrono::milliseconds(1);
      auto p = conn->readFrom(rbuf, slice);
      if (p.status == IcmpConn::ReadStatus::Timeout) continue;
      if (p.status == IcmpConn::ReadStatus::Error) return;
      handleReply(p.sender, std::span<const uint8_t>(rbuf.data(), p.len), v6, wanted, result);
    }
  });

  // sendEchoes: back to back, sequence = position in this family's list.
  const uint16_t id = echoIdentifier();
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (stop.stop_requested()) break;
    // The sequence wraps every 65536 addresses; a failed send is ignored, and that address simply
    // gets no reply.
    auto msg = encodeEcho(v6, id, static_cast<uint16_t>(i & 0xFFFF));
    (void)conn->sendTo(addrs[i], msg);
  }
  windowEnd.store((SteadyClock::now() + wait).time_since_epoch().count());
  reader.join();
  return result;
}

netroster::Result<std::unique_ptr<icmpFamily>> openICMPFamily(bool v6, const IcmpOpener& open) {
  auto f = std::make_unique<icmpFamily>();
  f->v6 = v6;
  // A raw socket is tried first; if it fails, its error is dropped and only the datagram attempt's
  // error is returned.
  auto raw = open(v6, true);
  if (raw) {
    f->conn = std::move(*raw);
    f->mode = "raw";
    return f;
  }
  auto dgram = open(v6, false);
  if (!dgram) return std::unexpected(dgram.error());
  f->conn = std::move(*dgram);
  f->mode = "udp";
  return f;
}

std::set<IPAddr> ICMP::Sweep(std::stop_token stop, const std::vector<IPAddr>& addrs,
                             std::chrono::milliseconds wait) {
  std::vector<IPAddr> l4, l6;
  for (const auto& a : addrs) (a.v6 ? l6 : l4).push_back(a);
  std::set<IPAddr> shared;
  std::mutex mu;
  std::vector<std::jthread> tasks;
  // Each family sweeps on its own jthread at the same time, and the results are merged under mu; a
  // family whose socket did not open leaves its addresses out of the result.
  auto start = [&](icmpFamily* fam, const std::vector<IPAddr>* list) {
    tasks.emplace_back([&, fam, list] {
      auto got = fam->sweep(stop, *list, wait);
      std::lock_guard lock(mu);
      shared.insert(got.begin(), got.end());
    });
  };
  if (!l4.empty() && v4) start(v4.get(), &l4);
  if (!l6.empty() && v6) start(v6.get(), &l6);
  // Clearing destroys the jthreads, which joins them, so the lambdas' references to locals stay
  // valid and shared is complete.
  tasks.clear();  // joins
  return shared;
}

// Gives, for example, "v4=raw,v6=udp", or "none" when neither family is open.
std::string ICMP::Mode() const {
  std::string out;
  if (v4) out = "v4=" + v4->mode;
  if (v6) {
    if (!out.empty()) out += ",";
    out += "v6=" + v6->mode;
  }
  return out.empty() ? "none" : out;
}

netroster::Result<std::shared_ptr<ICMP>> NewICMP(std::shared_ptr<core::Logger> logger,
                                                 const IcmpOpener& open) {
  auto f4 = openICMPFamily(false, open);
  auto f6 = openICMPFamily(true, open);
  // Fails only when both families fail; otherwise a missing family is only logged as a warning.
  if (!f4 && !f6) {
    return fail("no ICMP socket (v4=" + f4.error().msg + ", v6=" + f6.error().msg + ")");
  }
  auto icmp = std::make_shared<ICMP>();
  if (f4) {
    logger->info("ICMPv4 ready", {{"mode", (*f4)->mode}});
    icmp->v4 = std::move(*f4);
  } else {
    logger->warn("ICMPv4 unavailable", {{"err", f4.error()}});
  }
  if (f6) {
    logger->info("ICMPv6 ready", {{"mode", (*f6)->mode}});
    icmp->v6 = std::move(*f6);
  } else {
    logger->warn("ICMPv6 unavailable", {{"err", f6.error()}});
  }
  return icmp;
}

}  // namespace netroster::scan
