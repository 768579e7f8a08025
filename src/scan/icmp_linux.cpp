// ICMP sockets on Linux: raw (needs CAP_NET_RAW) or the unprivileged datagram
// kind (allowed by net.ipv4.ping_group_range).
#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "scan/icmp.h"

namespace netroster::scan {

namespace {

class LinuxIcmp : public IcmpConn {
 public:
  // Takes ownership of the descriptor, which the destructor closes; v6_ picks the address layout
  // in sendTo, and v6_ with raw_ decides in readFrom whether an IP header must be stripped.
  LinuxIcmp(int fd, bool v6, bool raw) : fd_(fd), v6_(v6), raw_(raw) {}
  ~LinuxIcmp() override { ::close(fd_); }

  bool sendTo(const IPAddr& dst, std::span<const uint8_t> msg) override {
    sockaddr_storage ss{};
    socklen_t len;
    if (v6_) {
      // A destination of the other family is refused without a system call, since each socket
      // serves one family only.
      if (!dst.v6) return false;
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      std::memcpy(&s6->sin6_addr, dst.b.data(), 16);
      len = sizeof *s6;
    } else {
      if (dst.v6) return false;
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      std::memcpy(&s4->sin_addr, dst.b.data(), 4);
      len = sizeof *s4;
    }
    // Every retry, EINTR included, advances tries. A full send queue (ENOBUFS or EAGAIN) is
    // retried only while tries is under 100, each time after waiting up to 1 ms for POLLOUT, so a
    // send waits about a tenth of a second at most before it fails.
    for (int tries = 0;; ++tries) {
      const ssize_t n =
          ::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
      if (n >= 0) return true;
      if (errno == EINTR) continue;
      if ((errno == ENOBUFS || errno == EAGAIN) && tries < 100) {
        // The send queue is full: wait briefly for room rather than drop.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 1);
        continue;
      }
      return false;
    }
  }

  Packet readFrom(std::span<uint8_t> buf, std::chrono::milliseconds wait) override {
    Packet p;
    pollfd pf{fd_, POLLIN, 0};
    const int rc = ::poll(&pf, 1, static_cast<int>(wait.count()));
    // An interrupted poll counts as a time-out rather than an error; any other poll failure
    // returns the default Error status.
    if (rc == 0 || (rc < 0 && errno == EINTR)) {
      p.status = ReadStatus::Timeout;
      return p;
    }
    if (rc < 0) return p;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    // MSG_DONTWAIT keeps recvfrom from blocking if the data poll reported is gone by the time it
    // reads; EAGAIN then also becomes a Timeout.
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n < 0) {
      p.status = (errno == EAGAIN || errno == EINTR) ? ReadStatus::Timeout : ReadStatus::Error;
      return p;
    }
    std::size_t off = 0;
    auto len = static_cast<std::size_t>(n);
    if (!v6_ && raw_) {
      // A raw IPv4 socket delivers the IP header; skip it.
      if (len < 20) {
        p.status = ReadStatus::Ok;
        p.len = 0;
        return p;
      }
      // The header length is the low nibble of the first byte counted in 32-bit words: 0x45 gives
      // 5 * 4 = 20 bytes. Clamping to len keeps the move inside the datagram, and the ICMP message
      // ends up at the start of buf.
      off = static_cast<std::size_t>(buf[0] & 0x0F) * 4;
      if (off > len) off = len;
      std::memmove(buf.data(), buf.data() + off, len - off);
      len -= off;
    }
    // The sender comes from the address recvfrom filled in; any other family leaves sender empty.
    if (ss.ss_family == AF_INET) {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      auto* b = reinterpret_cast<uint8_t*>(&s4->sin_addr);
      p.sender.assign(b, b + 4);
    } else if (ss.ss_family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      auto* b = reinterpret_cast<uint8_t*>(&s6->sin6_addr);
      p.sender.assign(b, b + 16);
    }
    p.status = ReadStatus::Ok;
    p.len = len;
    return p;
  }

 private:
  int fd_;
  bool v6_;
  bool raw_;
};

}  // namespace

netroster::Result<std::unique_ptr<IcmpConn>> openPlatformIcmp(bool v6, bool raw) {
  const int family = v6 ? AF_INET6 : AF_INET;
  const int proto = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
  const int fd = ::socket(
      family, (raw ? static_cast<int>(SOCK_RAW) : static_cast<int>(SOCK_DGRAM)) | SOCK_CLOEXEC,
      proto);
  if (fd < 0) {
    return fail(std::string("socket: ") + std::strerror(errno));
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    len = sizeof *s4;
  }
  // The zeroed address binds the family's wildcard address.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    std::string e = std::string("bind: ") + std::strerror(errno);
    ::close(fd);
    return fail(e);
  }
  // A large receive buffer, forced where the privilege allows.
  int big = 32 << 20;
  // SO_RCVBUFFORCE needs CAP_NET_ADMIN and may exceed the system maximum; without it SO_RCVBUF
  // asks for 32 MiB (32 << 20) and the kernel caps the size. Neither result is checked, so the
  // socket opens either way.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  if (raw) {
    // Only echo replies need to reach the socket.
    if (v6) {
      icmp6_filter f;
      ICMP6_FILTER_SETBLOCKALL(&f);
      ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &f);
      ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof f);
    } else {
      icmp_filter f{};
      // A set bit blocks that ICMP type, so setting every bit except ICMP_ECHOREPLY's lets only
      // echo replies through; as with the buffer size, a failed filter does not stop the open.
      f.data = ~(1U << ICMP_ECHOREPLY);
      ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &f, sizeof f);
    }
  }
  return std::unique_ptr<IcmpConn>(new LinuxIcmp(fd, v6, raw));
}

}  // namespace netroster::scan
