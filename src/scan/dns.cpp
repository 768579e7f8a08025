// Reverse DNS through c-ares, with a per-look-up deadline and the stop
// signal; and the DNS stage.
#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "scan/scanner.h"

namespace netroster::scan {

namespace {

std::once_flag g_aresInit;
std::mutex g_serversMu;
std::string g_servers;  // guarded by g_serversMu; empty: system configuration

struct Answer {
  bool done = false;
  std::string name;
};

void onHost(void* arg, int status, int, hostent* h) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  if (status == ARES_SUCCESS && h != nullptr && h->h_name != nullptr) a->name = h->h_name;
}

// Reads a possibly compressed name at `off` of the message; labels are
// joined with dots and their bytes kept as they are. False when malformed.
bool readName(const unsigned char* m, std::size_t n, std::size_t off, std::string& out) {
  out.clear();
  int jumps = 0;
  while (off < n) {
    const unsigned len = m[off];
    if (len == 0) return true;
    if ((len & 0xC0) == 0xC0) {
      if (off + 1 >= n || ++jumps > 32) return false;
      off = ((len & 0x3F) << 8) | m[off + 1];
      continue;
    }
    if ((len & 0xC0) != 0 || off + 1 + len > n) return false;
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(m + off + 1), len);
    if (out.size() > 1024) return false;
    off += 1 + len;
  }
  return false;
}

// Skips a name at `off`; returns the offset after it, or 0 when malformed.
std::size_t skipName(const unsigned char* m, std::size_t n, std::size_t off) {
  while (off < n) {
    const unsigned len = m[off];
    if (len == 0) return off + 1;
    if ((len & 0xC0) == 0xC0) return off + 2 <= n ? off + 2 : 0;
    off += 1 + len;
  }
  return 0;
}

// The first PTR name of a DNS answer, or empty.
void onPtr(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  if (status != ARES_SUCCESS || abuf == nullptr || alen < 12) return;
  const auto n = static_cast<std::size_t>(alen);
  const unsigned qd = (abuf[4] << 8) | abuf[5], an = (abuf[6] << 8) | abuf[7];
  std::size_t off = 12;
  for (unsigned i = 0; i < qd; ++i) {
    off = skipName(abuf, n, off);
    if (off == 0 || off + 4 > n) return;
    off += 4;
  }
  for (unsigned i = 0; i < an; ++i) {
    off = skipName(abuf, n, off);
    if (off == 0 || off + 10 > n) return;
    const unsigned type = (abuf[off] << 8) | abuf[off + 1];
    const std::size_t rdlen = (abuf[off + 8] << 8) | abuf[off + 9];
    off += 10;
    if (off + rdlen > n) return;
    if (type == 12) {
      std::string name;
      if (readName(abuf, n, off, name)) a->name = name + ".";
      return;
    }
    off += rdlen;
  }
}

std::string reverseName(const IPAddr& a) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  if (!a.v6) {
    for (int i = 3; i >= 0; --i) out += std::to_string(a.b[static_cast<std::size_t>(i)]) + ".";
    return out + "in-addr.arpa";
  }
  for (int i = 15; i >= 0; --i) {
    const uint8_t b = a.b[static_cast<std::size_t>(i)];
    out += kHex[b & 0xF];
    out += '.';
    out += kHex[b >> 4];
    out += '.';
  }
  return out + "ip6.arpa";
}

// Drives the channel until `done`, the deadline or the stop signal.
void drive(ares_channel ch, const bool& done, std::stop_token& stop,
           std::chrono::steady_clock::time_point deadline) {
  while (!done) {
    const auto now = std::chrono::steady_clock::now();
    if (stop.stop_requested() || now >= deadline) {
      ares_cancel(ch);
      return;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev == 0) continue;
      fds[n++] = pollfd{socks[i], ev, 0};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    timeval tv{}, maxtv{0, 50'000};  // wake at least every 50 ms to see the stop signal
    timeval* t = ares_timeout(ch, &maxtv, &tv);
    int64_t wait = std::min<int64_t>(left, int64_t{t->tv_sec} * 1000 + t->tv_usec / 1000);
    if (wait < 0) wait = 0;
    const int rc = ::poll(fds, n, static_cast<int>(wait));
    if (rc <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      ares_process_fd(ch,
                      (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                      (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

struct Channel {
  ares_channel ch = nullptr;
  ~Channel() {
    if (ch != nullptr) ares_destroy(ch);
  }
};

}  // namespace

std::string reverseDNS(std::stop_token stop, const std::string& ipText,
                       std::chrono::milliseconds timeout) {
  std::call_once(g_aresInit, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  auto addr = parseIP(ipText);
  if (!addr || stop.stop_requested()) return {};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string servers;
  {
    std::lock_guard lock(g_serversMu);
    servers = g_servers;
  }
  ares_options opts{};
  opts.timeout = static_cast<int>(std::max<int64_t>(timeout.count(), 1));
  opts.tries = 1;
  const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;

  // The hosts file first, as the platform resolver would (not when tests
  // point the resolver at their own name server).
  if (servers.empty()) {
    char files[] = "f";
    opts.lookups = files;
    Channel c;
    if (ares_init_options(&c.ch, &opts, mask) == ARES_SUCCESS) {
      Answer ans;
      ares_gethostbyaddr(c.ch, addr->b.data(), addr->v6 ? 16 : 4, addr->v6 ? AF_INET6 : AF_INET,
                         onHost, &ans);
      drive(c.ch, ans.done, stop, deadline);
      if (!ans.name.empty()) return ans.name;
    }
  }

  // Then a PTR query; the answer is read as data, whatever its characters.
  char dnsOnly[] = "b";
  opts.lookups = dnsOnly;
  Channel c;
  if (ares_init_options(&c.ch, &opts, mask) != ARES_SUCCESS) return {};
  if (!servers.empty() && ares_set_servers_ports_csv(c.ch, servers.c_str()) != ARES_SUCCESS)
    return {};
  Answer ans;
  ares_query(c.ch, reverseName(*addr).c_str(), 1 /* IN */, 12 /* PTR */, onPtr, &ans);
  drive(c.ch, ans.done, stop, deadline);
  std::string name = std::move(ans.name);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

void setResolverServers(std::string csv) {
  std::lock_guard lock(g_serversMu);
  g_servers = std::move(csv);
}

void Scanner::resolveDNS(std::stop_token stop, std::vector<Result>& results) {
  // Each look-up's own deadline is cut to what is left of the stage's, so the
  // stage ends by its deadline; look-ups that would start after it are skipped.
  const auto stageEnd = std::chrono::steady_clock::now() + DNSOverall;
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].Alive) todo.push_back(i);
  }
  runBounded(todo.size(), Workers, [&](std::size_t k) {
    const std::size_t i = todo[k];
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        stageEnd - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    results[i].Hostname = reverseDNS(stop, results[i].IP, std::min(DNSTimeout, left));
  });
}

}  // namespace netroster::scan
