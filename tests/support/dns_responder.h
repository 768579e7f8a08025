// A DNS responder on 127.0.0.1 for tests: answers PTR queries from a table.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace testutil {

// A DNS responder on 127.0.0.1 answering PTR queries from a table; names not
// in the table get NXDOMAIN; `silent` answers nothing.
class Responder {
 public:
  // Keys are dotted names as readName builds them, with no trailing dot. The map is read by the
  // responder thread.
  std::map<std::string, std::string> ptr;  // query name -> answer name
  std::atomic<bool> silent{false};
  uint16_t port = 0;

  // The socket is bound and the serving thread started before the constructor returns, so port can
  // be used at once.
  Responder() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The loop checks stop_ at least every 20 ms (its poll time-out), so the join returns promptly.
  ~Responder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  // Reads length-prefixed labels and joins them with dots, stopping at the zero byte. off is left
  // just past that terminator. Compression pointers are not followed.
  static std::string readName(const uint8_t* p, std::size_t n, std::size_t& off) {
    std::string name;
    while (off < n && p[off] != 0) {
      std::size_t len = p[off++];
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(p + off), len);
      off += len;
    }
    ++off;
    return name;
  }
  // Empty labels are skipped and a zero byte ends the name. For example, "printer.lan" becomes 7
  // "printer" 3 "lan" 0.
  static void putName(std::string& out, const std::string& name) {
    std::size_t i = 0;
    while (i <= name.size()) {
      std::size_t j = name.find('.', i);
      if (j == std::string::npos) j = name.size();
      if (j > i) {
        out += static_cast<char>(j - i);
        out += name.substr(i, j - i);
      }
      i = j + 1;
    }
    out += '\0';
  }
  void loop() {
    uint8_t buf[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // Datagrams shorter than the 12-byte header are ignored. In silent mode every query is
      // dropped unanswered, so clients run into their time-outs.
      if (n < 12 || silent) continue;
      std::size_t off = 12;
      const std::string qname = readName(buf, static_cast<std::size_t>(n), off);
      // The question section ends 4 bytes past the name, covering its type and class.
      const std::size_t qend = off + 4;
      auto it = ptr.find(qname);
      // The reply reuses the query's 2-byte ID. The flag bytes and the answer count differ between
      // found and not-found names.
      std::string out(reinterpret_cast<char*>(buf), 2);
      out += it == ptr.end() ? std::string("\x81\x83", 2) : std::string("\x81\x80", 2);
      out += std::string("\x00\x01", 2);
      out += it == ptr.end() ? std::string("\x00\x00", 2) : std::string("\x00\x01", 2);
      out += std::string("\x00\x00\x00\x00", 4);
      // Echoes the question section unchanged, from the end of the header to qend.
      out.append(reinterpret_cast<char*>(buf + 12), qend - 12);
      if (it != ptr.end()) {
        std::string rdata;
        putName(rdata, it->second);
        // A fixed answer-record prefix is followed by the big-endian rdata length and then the
        // encoded name.
        out += std::string("\xc0\x0c\x00\x0c\x00\x01\x00\x00\x00\x3c", 10);
        out += static_cast<char>(rdata.size() >> 8);
        out += static_cast<char>(rdata.size() & 0xff);
        out += rdata;
      }
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testutil
