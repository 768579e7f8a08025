// Reconciliation of one scan with the stored hosts of its subnet, in one
// transaction: new hosts inserted, hosts seen again marked up with their
// hardware address and DNS name refreshed, hosts not seen marked down; every
// change recorded as a host event.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "db/db.h"
#include "scan/scanner.h"

namespace netroster::scan {

struct existingHost {
  int64_t id = 0;           // hosts.id
  std::string mac;          // hosts.mac
  std::string hostnameDNS;  // hosts.hostname_dns
  std::string status;       // hosts.status
};

using HostMap = std::unordered_map<std::string, existingHost>;

// Brings the subnet's hosts in line with `results`; nothing is written unless
// everything is. Statements fail once `stop` fires.
netroster::Result<void> storeResults(std::stop_token stop, db::Database& database, int64_t subnetID,
                                     const std::vector<Result>& results);

netroster::Result<HostMap> loadExistingHosts(db::Conn& tx, int64_t subnetID);
netroster::Result<void> insertNewHost(db::Conn& tx, int64_t subnetID, int64_t now, const Result& r);
netroster::Result<void> updateExistingHost(db::Conn& tx, int64_t now, const existingHost& h,
                                           const Result& r);
netroster::Result<void> markAbsentDown(db::Conn& tx, const HostMap& stored,
                                       const std::unordered_set<std::string>& seen, int64_t now);

}  // namespace netroster::scan
