/*
 * Lists the running interfaces that have a non-zero link address, with their received and
 * transmitted byte totals. getifaddrs gives one AF_PACKET entry per interface. The 64-bit totals
 * are read from sysfs by the interface's raw name. The entry's own 32-bit statistics are used only
 * when sysfs gives no number.
 */
#include "platform/network_interfaces.hpp"

#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/text.hpp"

namespace qv::platform {
namespace {

// The kernel's 64-bit counter; the one getifaddrs hands over is 32 bits wide and wraps.
std::optional<std::uint64_t> sysfs_counter(const std::string& name, const char* counter) {
    // Keeps the path inside /sys/class/net: a name that holds "/" or is "." or ".." would lead
    // elsewhere.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::nullopt;
    std::ifstream in("/sys/class/net/" + name + "/statistics/" + counter);
    std::string text;
    if (!(in >> text)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole token must be a number that fits, so "12x" and values past 2^64-1 give none.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool has_hardware_address(const sockaddr_ll& link) {
    const auto* begin = link.sll_addr;
    // The length is capped at the address array, so a larger sll_halen never reads past it; an
    // address of all zero bytes counts as none.
    const auto* end = begin + std::min<std::size_t>(link.sll_halen, sizeof link.sll_addr);
    return std::any_of(begin, end, [](unsigned char b) { return b != 0; });
}

class PosixNetworkInterfaces final : public NetworkInterfaceList {
  public:
    std::vector<NetworkInterfaceInfo> interfaces() const override {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return {};
        std::vector<NetworkInterfaceInfo> out;
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            // One AF_PACKET entry per interface carries its link address and its counters.
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
            if ((entry->ifa_flags & IFF_UP) == 0) continue;
            if (!has_hardware_address(*reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr)))
                continue;
            NetworkInterfaceInfo info;
            // The raw name is used for the sysfs path; only the listed name is made UTF-8.
            const std::string raw_name = entry->ifa_name ? entry->ifa_name : "";
            info.name = text::utf8_lossy(raw_name);
            const auto* stats = static_cast<const rtnl_link_stats*>(entry->ifa_data);
            info.received_bytes =
                sysfs_counter(raw_name, "rx_bytes").value_or(stats ? stats->rx_bytes : 0);
            info.transmitted_bytes =
                sysfs_counter(raw_name, "tx_bytes").value_or(stats ? stats->tx_bytes : 0);
            out.push_back(std::move(info));
        }
        ::freeifaddrs(list);
        return out;
    }
};

}  // namespace

const NetworkInterfaceList& system_network_interfaces() {
    // Built once on first use and shared; each call still reads the system afresh.
    static const PosixNetworkInterfaces list;
    return list;
}

}  // namespace qv::platform
