// Reverse DNS through c-ares, with a per-look-up deadline and the stop
// signal; and the DNS stage.
#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <condition_variable>
#include <thread>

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
  ares_channel ch = nullptr;
  ares_options opts{};
  opts.timeout = static_cast<int>(std::max<int64_t>(timeout.count(), 1));
  opts.tries = 1;
  char lookups[] = "b";
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  if (!servers.empty()) {
    opts.lookups = lookups;
    mask |= ARES_OPT_LOOKUPS;
  }
  if (ares_init_options(&ch, &opts, mask) != ARES_SUCCESS) return {};
  struct Destroy {
    ares_channel ch;
    ~Destroy() { ares_destroy(ch); }
  } destroy{ch};
  if (!servers.empty() && ares_set_servers_ports_csv(ch, servers.c_str()) != ARES_SUCCESS)
    return {};

  Answer ans;
  if (addr->v6) {
    ares_gethostbyaddr(ch, addr->b.data(), 16, AF_INET6, onHost, &ans);
  } else {
    ares_gethostbyaddr(ch, addr->b.data(), 4, AF_INET, onHost, &ans);
  }
  while (!ans.done) {
    const auto now = std::chrono::steady_clock::now();
    if (stop.stop_requested() || now >= deadline) {
      ares_cancel(ch);
      return {};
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
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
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
  std::string name = std::move(ans.name);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

void setResolverServers(std::string csv) {
  std::lock_guard lock(g_serversMu);
  g_servers = std::move(csv);
}

void Scanner::resolveDNS(std::stop_token stop, std::vector<Result>& results) {
  // The stage deadline: its own time, or the stop signal, whichever is first.
  std::stop_source stage;
  std::stop_callback forward(stop, [&stage] { stage.request_stop(); });
  const auto stageEnd = std::chrono::steady_clock::now() + DNSOverall;
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].Alive) todo.push_back(i);
  }
  std::jthread timer([&stage, stageEnd](std::stop_token own) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, own, stageEnd, [] { return false; });
    if (!own.stop_requested()) stage.request_stop();
  });
  runBounded(todo.size(), Workers, [&](std::size_t k) {
    const std::size_t i = todo[k];
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        stageEnd - std::chrono::steady_clock::now());
    results[i].Hostname = reverseDNS(stage.get_token(), results[i].IP, std::min(DNSTimeout, left));
  });
  timer.request_stop();
}

}  // namespace netroster::scan
