// Micro-benchmarks: enumeration, the TCP stage, template rendering, the
// reconciliation of a /16, and the ICMP send rate (run it inside a fresh
// network namespace: see bench/README.md).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "scan/icmp.h"
#include "scan/scanner.h"
#include "scan/store.h"
#include "support/temp_dir.h"
#include "tmpl/template.h"
#include "web/app.h"

using namespace netroster;
using namespace std::chrono_literals;

namespace {

// getrusage reports ru_maxrss in kibibytes on Linux, and it is a high-water mark, so it can only
// grow over the life of the process.
long peakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_EnumerateSlash16(benchmark::State& st) {
  for (auto _ : st) {
    auto r = scan::enumerateIPs("10.20.0.0/16");
    benchmark::DoNotOptimize(r->data());
  }
  // This is the fixed figure 65,534, two fewer than the 65,536 addresses of a /16; it is not read
  // from the enumerated list.
  st.counters["addresses"] = 65534;
  // This estimates the list size as 65,534 × sizeof(IPAddr) bytes divided by 1024; with a 16-byte
  // IPAddr that is 1,048,544 bytes, about 1,024 KiB.
  st.counters["list_KiB"] = static_cast<double>(65534 * sizeof(scan::IPAddr)) / 1024;
}
BENCHMARK(BM_EnumerateSlash16)->Unit(benchmark::kMillisecond);

void BM_TCPStage1024Closed(benchmark::State& st) {
  // 127.0.1.0/22 on loopback: nothing listens, every attempt is refused.
  auto addrs = *scan::enumerateIPs("127.0.1.0/22");
  // The sweep list is pinned at 1024 entries, the same figure the addresses counter below reports.
  addrs.resize(1024);
  scan::Scanner s;
  for (auto _ : st) {
    // Results are rebuilt and the IPs formatted inside the timed loop, so every sweep starts from
    // fresh entries and the formatting cost is included.
    std::vector<scan::Result> rs(addrs.size());
    for (std::size_t i = 0; i < addrs.size(); ++i) rs[i].IP = scan::formatIP(addrs[i]);
    s.tcpSweep({}, addrs, rs);
  }
  st.counters["addresses"] = 1024;
}
// The count is fixed at three passes instead of letting the library choose how many runs of 1024
// attempts to time.
BENCHMARK(BM_TCPStage1024Closed)->Unit(benchmark::kMillisecond)->Iterations(3);

// Counts bytes, keeps nothing: rendering must not need the whole page.
class CountingWriter : public tmpl::Writer {
 public:
  // This is a running total over all write calls of one execution; because a new writer is made
  // each iteration, it restarts at zero every pass.
  std::size_t bytes = 0;
  void write(std::string_view s) override { bytes += s.size(); }
};

void BM_RenderHostTable65534(benchmark::State& st) {
  auto sets = web::buildTemplateSets();
  if (!sets) {
    st.SkipWithError(sets.error().msg.c_str());
    return;
  }
  auto& set = sets->at("hosts");
  web::hostsPageData data;
  data.Subnet = web::subnetRow{1, "10.20.0.0/16", "bench", true, 300, 1700000000, ""};
  auto addrs = *scan::enumerateIPs("10.20.0.0/16");
  // Each address gets one hostView, and i % 7 marks every seventh host (i = 0, 7, 14 …) as "down"
  // and the rest as "up".
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    data.Hosts.push_back(web::hostView{static_cast<int64_t>(i + 1), 1, scan::formatIP(addrs[i]),
                                       "aa:bb:cc:dd:ee:ff", "host" + std::to_string(i) + ".lan", "",
                                       i % 7 ? "up" : "down", 1700000000, 1700000000, "rack 4",
                                       "prod web"});
  }
  web::pageData p;
  p.Title = "Hosts — 10.20.0.0/16";
  p.CSRF = std::string(64, 'a');
  // The host data is converted once, outside the loop, so that conversion is untimed; only the
  // page record p is converted inside each iteration.
  p.Data = tmpl::toValue(data);
  // Peak RSS is read before rendering because CountingWriter keeps no bytes, so any rise in the
  // high-water mark comes from the renderer itself.
  const long before = peakRSSKiB();
  std::size_t bytes = 0;
  for (auto _ : st) {
    CountingWriter w;
    auto r = set.execute("layout", tmpl::toValue(p), w);
    if (!r) st.SkipWithError(r.error().msg.c_str());
    bytes = w.bytes;
  }
  // bytes holds the last pass's page size, and multiplying it by the iteration count treats every
  // pass as rendering the same page.
  st.SetBytesProcessed(static_cast<int64_t>(bytes * st.iterations()));
  // This uses decimal megabytes (divide by 1e6), while the RSS figure below uses MiB (KiB divided
  // by 1024).
  st.counters["page_MB"] = static_cast<double>(bytes) / 1e6;
  st.counters["peak_rss_growth_MiB"] = static_cast<double>(peakRSSKiB() - before) / 1024;
}
BENCHMARK(BM_RenderHostTable65534)->Unit(benchmark::kMillisecond);

void BM_StoreResultsSlash16(benchmark::State& st) {
  // First scan (65,534 new hosts) when range(0) is 0, the repeat scan when 1.
  auto addrs = *scan::enumerateIPs("10.20.0.0/16");
  std::vector<scan::Result> rs(addrs.size());
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    rs[i] = scan::Result{scan::formatIP(addrs[i]), true, "", "", "icmp"};
  }
  for (auto _ : st) {
    // Making a fresh database is left out of the timing; with Arg(1) a first storeResults call
    // seeds the 65,534 hosts, so the timed call reconciles against rows that already exist.
    st.PauseTiming();
    testutil::TempDir dir;
    auto db = *db::Database::Open(dir.file("b.db"));
    (void)db->exec("INSERT INTO subnets (cidr, created_at) VALUES ('10.20.0.0/16', 0)");
    if (st.range(0) == 1) (void)scan::storeResults({}, *db, 1, rs);
    st.ResumeTiming();
    auto r = scan::storeResults({}, *db, 1, rs);
    if (!r) st.SkipWithError(r.error().msg.c_str());
  }
}
// The two Args register two runs: 0 times the first scan and 1 times the repeat scan.
BENCHMARK(BM_StoreResultsSlash16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ICMPSendSlash16(benchmark::State& st) {
  // Meaningful only inside `unshare -n` with lo up, where 127.0.0.0/8 answers.
  auto log = std::make_shared<core::Logger>([](std::string_view) {});
  auto icmp = scan::NewICMP(log);
  // The benchmark is skipped both when NewICMP fails and when it succeeds without an IPv4 socket.
  if (!icmp || !(*icmp)->v4) {
    st.SkipWithError("no IPv4 ICMP socket");
    return;
  }
  auto addrs = *scan::enumerateIPs("127.0.0.0/16");
  std::size_t replies = 0;
  for (auto _ : st) {
    // A zero window: the time is the drain (10 ms) plus sending every echo.
    replies = (*icmp)->Sweep({}, addrs, 0ms).size();
  }
  st.counters["echoes"] = 65534;
  // With the zero window, this counts only the replies collected while the echoes were still being
  // sent.
  st.counters["replies_within_send"] = static_cast<double>(replies);
}
BENCHMARK(BM_ICMPSendSlash16)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
