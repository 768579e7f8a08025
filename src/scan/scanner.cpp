// Scanner construction and the stage order.
#include "scan/scanner.h"

#include "scan/icmp.h"

namespace netroster::scan {

std::shared_ptr<Scanner> NewScanner(std::shared_ptr<core::Logger> logger) {
  auto s = std::make_shared<Scanner>();
  s->logger = logger;
  // The neighbour reader is set before the ICMP attempt, so it is present even when the early
  // return below leaves icmp null and icmpEnabled false.
  s->readNeighbors = ReadNeighbors;
  auto icmp = NewICMP(logger);
  if (!icmp) {
    logger->warn("ICMP scanner unavailable; TCP/ARP only", {{"err", icmp.error()}});
    return s;
  }
  s->icmp = *icmp;
  s->icmpEnabled = true;
  logger->info("ICMP scanner ready", {{"mode", s->icmp->Mode()}});
  return s;
}

netroster::Result<std::vector<Result>> Scanner::Scan(std::stop_token stop,
                                                     const std::string& cidr) {
  auto addrs = enumerateIPs(cidr);
  if (!addrs) return std::unexpected(addrs.error());
  // results[i] always describes (*addrs)[i]; each stage below relies on that shared index.
  std::vector<Result> results(addrs->size());
  for (std::size_t i = 0; i < addrs->size(); ++i) results[i].IP = formatIP((*addrs)[i]);
  // ICMP runs first so TCP only has the addresses not yet found; the neighbour table comes after
  // both, so "arp" names only hosts neither found, while MACs still fill in for every match.
  if (icmp) applyICMP(stop, *addrs, results);
  tcpSweep(stop, *addrs, results);
  enrichWithNeighbors(results);
  resolveDNS(stop, results);
  return results;
}

void Scanner::applyICMP(std::stop_token stop, const std::vector<IPAddr>& addrs,
                        std::vector<Result>& results) {
  auto replied = icmp->Sweep(stop, addrs, Timeout);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (replied.contains(addrs[i])) {
      results[i].Alive = true;
      results[i].Method = "icmp";
    }
  }
}

void Scanner::enrichWithNeighbors(std::vector<Result>& results) {
  if (!readNeighbors) return;
  auto table = readNeighbors();
  if (!table) {
    if (logger) logger->debug("neighbor read failed", {{"err", table.error()}});
    return;
  }
  for (auto& r : results) {
    // Look-up is by address text, and both the table keys and r.IP are produced by formatIP.
    auto it = table->find(r.IP);
    if (it == table->end()) continue;
    r.MAC = it->second;
    if (!r.Alive) {
      r.Alive = true;
      r.Method = "arp";
    }
  }
}

}  // namespace netroster::scan
