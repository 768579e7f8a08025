// Neighbour table parsers: the Windows `arp -a` layout and the Linux kernel's
// /proc/net/arp table. Both give address text -> hardware address with
// colon-separated pairs; broadcast (all ones) and incomplete (all zeros)
// entries are left out.
#include <vector>

#include "scan/scanner.h"

namespace netroster::scan {

namespace {

std::vector<std::string_view> columns(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class F>
void forEachLine(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// The address text of a table key, IPv4-mapped turned into plain IPv4.
std::optional<std::string> keyOf(std::string_view col) {
  auto a = parseIP(col);
  if (!a) return std::nullopt;
  return formatIP(a->unmap());
}

}  // namespace

NeighborMap parseArpA(std::string_view text) {
  NeighborMap out;
  forEachLine(text, [&](std::string_view line) {
    auto cols = columns(line);
    if (cols.size() < 3) return;
    if (cols[0] == "Interface:" || cols[0] == "Internet") return;
    std::string_view hw = cols[1];
    if (hw == "ff-ff-ff-ff-ff-ff" || hw == "00-00-00-00-00-00") return;
    std::string mac(hw);
    for (char& c : mac) {
      if (c == '-') c = ':';
    }
    auto key = keyOf(cols[0]);
    if (!key) return;
    out[*key] = std::move(mac);
  });
  return out;
}

NeighborMap parseProcNetArp(std::string_view text) {
  // IP address  HW type  Flags  HW address  Mask  Device
  NeighborMap out;
  bool header = true;
  forEachLine(text, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    auto cols = columns(line);
    if (cols.size() < 4) return;
    std::string_view hw = cols[3];
    if (hw.size() != 17) return;
    std::string lower(hw);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "ff:ff:ff:ff:ff:ff" || lower == "00:00:00:00:00:00") return;
    auto key = keyOf(cols[0]);
    if (!key) return;
    out[*key] = std::string(hw);
  });
  return out;
}

}  // namespace netroster::scan
