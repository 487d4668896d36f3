/*
 * Picks which Windows interface-table rows become listed interfaces, keeping their original order.
 */
#include "platform/network_interfaces.hpp"

#include <algorithm>

namespace qv::platform {

std::vector<NetworkInterfaceInfo> listed_interfaces(const std::vector<InterfaceTableRow>& rows) {
    std::vector<const InterfaceTableRow*> kept;
    for (const auto& row : rows) {
        // A row counts as linked when either speed is non-zero.
        if (row.transmit_link_speed == 0 && row.receive_link_speed == 0) continue;
        if (row.disconnected || !row.has_hardware_address) continue;
        kept.push_back(&row);
    }
    const auto same_tail = [](const InterfaceTableRow& a, const InterfaceTableRow& b) {
        return std::equal(a.guid.begin() + 4, a.guid.end(), b.guid.begin() + 4);
    };
    std::vector<NetworkInterfaceInfo> listed;
    for (const auto* row : kept) {
        // Each kept row is compared with every other; two rows with equal tails shadow each other,
        // so both are left out.
        const bool shadowed = std::any_of(kept.begin(), kept.end(), [&](const auto* other) {
            return other != row && same_tail(*row, *other);
        });
        if (!shadowed) listed.push_back(row->info);
    }
    return listed;
}

}  // namespace qv::platform
