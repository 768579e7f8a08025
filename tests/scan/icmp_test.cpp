// The sweep logic over a fake socket, and the echo encoding.
#include "scan/icmp.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

using namespace netroster::scan;
using namespace std::chrono_literals;

namespace {

// Dereferences the parse result unchecked, so it is called only with valid literals.
IPAddr ip(const char* s) {
  return *parseIP(s);
}

// Answers echoes from `live` addresses with an echo reply, others with a
// destination-unreachable; records what was sent.
class FakeConn : public IcmpConn {
 public:
  // Destinations that get an echo reply; every other destination gets an unreachable.
  std::set<IPAddr> live;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<IPAddr> sentTo;
  // Postpones when each queued reply becomes readable, to simulate answers that arrive late.
  std::chrono::milliseconds delay{0};
  // Selects the reply type byte: 129 or 1 for ICMPv6, 0 or 3 for ICMPv4.
  bool v6 = false;

  // The reply is a copy of the sent message with only byte 0 replaced, so identifier and sequence
  // come back unchanged. Every send reports success.
  bool sendTo(const IPAddr& dst, std::span<const uint8_t> msg) override {
    std::lock_guard lock(mu_);
    sent.emplace_back(msg.begin(), msg.end());
    sentTo.push_back(dst);
    std::vector<uint8_t> reply(msg.begin(), msg.end());
    reply[0] = live.contains(dst) ? (v6 ? 129 : 0) : (v6 ? 1 : 3);
    queue_.push_back({std::chrono::steady_clock::now() + delay, dst, reply});
    cv_.notify_all();
    return true;
  }
  // Queues arbitrary bytes from any sender, readable at once.
  void inject(const IPAddr& from, std::vector<uint8_t> bytes) {
    std::lock_guard lock(mu_);
    queue_.push_back({std::chrono::steady_clock::now(), from, std::move(bytes)});
    cv_.notify_all();
  }
  // Only the queue front is checked, so an entry due later holds back the ones behind it. At most
  // buf.size() bytes are copied. The sender is 4 bytes for IPv4 and 16 for IPv6.
  Packet readFrom(std::span<uint8_t> buf, std::chrono::milliseconds wait) override {
    std::unique_lock lock(mu_);
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (!queue_.empty() && queue_.front().at <= std::chrono::steady_clock::now()) {
        auto q = queue_.front();
        queue_.pop_front();
        Packet p;
        p.status = ReadStatus::Ok;
        p.len = std::min(buf.size(), q.bytes.size());
        std::copy_n(q.bytes.begin(), p.len, buf.begin());
        if (q.from.v6) {
          p.sender.assign(q.from.b.begin(), q.from.b.end());
        } else {
          p.sender.assign(q.from.b.begin(), q.from.b.begin() + 4);
        }
        return p;
      }
      auto until = end;
      // Sleeps until the deadline or the front's due time, whichever is earlier. sendTo and inject
      // notify to wake it sooner.
      if (!queue_.empty() && queue_.front().at < until) until = queue_.front().at;
      if (std::chrono::steady_clock::now() >= end) return Packet{ReadStatus::Timeout};
      cv_.wait_until(lock, until);
    }
  }

 private:
  // One pending datagram: when it becomes readable, who sent it, and its bytes.
  struct Q {
    std::chrono::steady_clock::time_point at;
    IPAddr from;
    std::vector<uint8_t> bytes;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Q> queue_;
};

}  // namespace

TEST(ICMP, EchoEncoding) {
  // The 8-byte header plus the 9-byte "netroster" payload gives 17 bytes. The identifier is
  // big-endian in bytes 4-5, and sequence 253 fits entirely in byte 7.
  auto m = encodeEcho(false, 0x1234, 253);
  ASSERT_EQ(m.size(), 17u);
  EXPECT_EQ(m[0], 8);
  EXPECT_EQ(m[4], 0x12);
  EXPECT_EQ(m[5], 0x34);
  EXPECT_EQ(m[7], 253);
  EXPECT_EQ(std::string(m.begin() + 8, m.end()), "netroster");
  // Sums big-endian 16-bit words and folds the carries back into the low 16 bits.
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < m.size(); i += 2)
    sum += static_cast<uint32_t>((m[i] << 8) | m[i + 1]);
  // The odd 17th byte counts as the high half of a word whose low half is zero.
  sum += static_cast<uint32_t>(m.back() << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu);  // a valid checksum sums to all ones
  // The ICMPv6 echo has type 128, and its checksum bytes stay zero.
  auto v6 = encodeEcho(true, 1, 2);
  EXPECT_EQ(v6[0], 128);
  EXPECT_EQ(v6[2], 0);
  EXPECT_EQ(v6[3], 0);
}

// Echo replies add their sender, and a 16-byte ::ffff:-mapped sender counts as the IPv4 address
// 10.0.0.2. An unreachable, and a 7-byte reply shorter than an 8-byte header, add nothing. An
// empty sender does not parse.
TEST(ICMP, RepliesAndSenders) {
  std::set<IPAddr> got;
  const uint8_t v4[] = {10, 0, 0, 1};
  const uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2};
  const uint8_t reply[] = {0, 0, 0, 0, 0x99, 0x99, 0, 1};
  handleReply(v4, reply, false, 0, got);
  handleReply(mapped, reply, false, 0, got);
  const uint8_t unreach[] = {3, 1, 0, 0, 0, 0, 0, 0};
  const uint8_t shortEcho[] = {0, 0, 0, 0, 1, 2, 3};
  const uint8_t v4b[] = {10, 0, 0, 3};
  handleReply(v4b, unreach, false, 0, got);
  handleReply(v4b, shortEcho, false, 0, got);
  EXPECT_EQ(got, (std::set<IPAddr>{ip("10.0.0.1"), ip("10.0.0.2")}));
  EXPECT_FALSE(parseReplyAddr(std::span<const uint8_t>(), false));
}

TEST(ICMP, SweepWithFakeSockets) {
  auto opener = [](bool v6, bool raw) -> netroster::Result<std::unique_ptr<IcmpConn>> {
    if (raw) return netroster::fail("operation not permitted");
    auto c = std::make_unique<FakeConn>();
    c->v6 = v6;
    if (!v6) {
      c->live = {ip("10.0.0.1"), ip("10.0.0.3")};
    } else {
      c->live = {ip("fd00::2")};
    }
    return std::unique_ptr<IcmpConn>(std::move(c));
  };
  std::vector<std::string> lines;
  auto log =
      std::make_shared<netroster::core::Logger>([&](std::string_view l) { lines.emplace_back(l); });
  auto icmp = NewICMP(log, opener);
  ASSERT_TRUE(icmp);
  EXPECT_EQ((*icmp)->Mode(), "v4=udp,v6=udp");
  std::vector<IPAddr> addrs = {ip("10.0.0.1"), ip("fd00::1"), ip("10.0.0.2"), ip("fd00::2"),
                               ip("10.0.0.3")};
  auto got = (*icmp)->Sweep({}, addrs, 200ms);
  EXPECT_EQ(got, (std::set<IPAddr>{ip("10.0.0.1"), ip("10.0.0.3"), ip("fd00::2")}));
  auto* fake = static_cast<FakeConn*>((*icmp)->v4->conn.get());
  ASSERT_EQ(fake->sent.size(), 3u);
  EXPECT_EQ(fake->sent[2][7], 2);  // sequence = position in the family's list
  // The identifier in the echo is echoIdentifier(), sent big-endian.
  EXPECT_EQ(fake->sent[0][4] << 8 | fake->sent[0][5], echoIdentifier());

  // A late reply (after the window) is not counted, and the next sweep's
  // drain throws it away.
  fake->delay = 400ms;
  got = (*icmp)->Sweep({}, {ip("10.0.0.1")}, 100ms);
  EXPECT_TRUE(got.empty());
  fake->delay = 0ms;
  std::this_thread::sleep_for(400ms);
  fake->live.clear();
  got = (*icmp)->Sweep({}, {ip("10.0.0.3")}, 100ms);
  EXPECT_TRUE(got.empty());

  // Replies from any sender count; a fired stop sends nothing.
  std::stop_source stop;
  stop.request_stop();
  const auto before = fake->sent.size();
  EXPECT_TRUE((*icmp)->Sweep(stop.get_token(), {ip("10.0.0.1")}, 100ms).empty());
  EXPECT_EQ(fake->sent.size(), before);
}

// When every open fails, the error names each family's dgram failure, the one reported after raw.
TEST(ICMP, NoSocketAtAll) {
  auto opener = [](bool v6, bool raw) -> netroster::Result<std::unique_ptr<IcmpConn>> {
    return netroster::fail(std::string(v6 ? "v6 " : "v4 ") +
                           (raw ? "raw refused" : "dgram refused"));
  };
  auto log = std::make_shared<netroster::core::Logger>([](std::string_view) {});
  auto icmp = NewICMP(log, opener);
  ASSERT_FALSE(icmp);
  EXPECT_EQ(icmp.error().msg, "no ICMP socket (v4=v4 dgram refused, v6=v6 dgram refused)");

  // IPv4 opens on the first attempt, which is raw ("v4=raw"). IPv6 fails, giving one INFO record
  // and one WARN record in that order.
  auto half = [](bool v6, bool) -> netroster::Result<std::unique_ptr<IcmpConn>> {
    if (v6) return netroster::fail("address family not supported");
    return std::unique_ptr<IcmpConn>(new FakeConn());
  };
  std::vector<std::string> lines;
  auto log2 =
      std::make_shared<netroster::core::Logger>([&](std::string_view l) { lines.emplace_back(l); });
  auto h = NewICMP(log2, half);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->Mode(), "v4=raw");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"ICMPv4 ready\" mode=raw"), std::string::npos);
  EXPECT_NE(
      lines[1].find("level=WARN msg=\"ICMPv6 unavailable\" err=\"address family not supported\""),
      std::string::npos);
  // IPv6 addresses with only IPv4 open: nothing sent, empty at once.
  EXPECT_TRUE((*h)->Sweep({}, {ip("fd00::1")}, 1s).empty());
}
