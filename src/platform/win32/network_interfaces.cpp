/*
 * Reads the system's interface table on each call and copies each row into an InterfaceTableRow:
 * alias, byte counters, link speeds, connection state, whether it has a hardware address, and its
 * 16-byte GUID. It then frees the table and passes the rows to listed_interfaces for the returned
 * list. One static instance serves every caller.
 */
#include "platform/network_interfaces.hpp"

// The interface table's declarations need the IP definitions first, in this order.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <windows.h>

#include <cstring>

#include "platform/text.hpp"

namespace qv::platform {
namespace {

class Win32NetworkInterfaces final : public NetworkInterfaceList {
  public:
    std::vector<NetworkInterfaceInfo> interfaces() const override {
        MIB_IF_TABLE2* table = nullptr;
        // A failed lookup returns an empty list, and nothing is freed because no table came back.
        if (GetIfTable2(&table) != NO_ERROR || table == nullptr) return {};
        std::vector<InterfaceTableRow> rows;
        rows.reserve(table->NumEntries);
        for (ULONG i = 0; i < table->NumEntries; ++i) {
            const MIB_IF_ROW2& r = table->Table[i];
            InterfaceTableRow row;
            // The alias is cut at its first NUL, but no more than IF_MAX_STRING_SIZE + 1
            // characters are read, so a field without a terminator is still read only inside its
            // array.
            row.info.name =
                text::narrow(std::wstring_view(r.Alias, wcsnlen(r.Alias, IF_MAX_STRING_SIZE + 1)));
            row.info.received_bytes = r.InOctets;
            row.info.transmitted_bytes = r.OutOctets;
            row.transmit_link_speed = r.TransmitLinkSpeed;
            row.receive_link_speed = r.ReceiveLinkSpeed;
            row.disconnected = r.MediaConnectState == MediaConnectStateDisconnected;
            row.has_hardware_address = r.PhysicalAddressLength != 0;
            static_assert(sizeof(r.InterfaceGuid) == 16);
            std::memcpy(row.guid.data(), &r.InterfaceGuid, row.guid.size());
            rows.push_back(std::move(row));
        }
        // Freed only once every row has been copied out.
        FreeMibTable(table);
        return listed_interfaces(rows);
    }
};

}  // namespace

const NetworkInterfaceList& system_network_interfaces() {
    static const Win32NetworkInterfaces list;
    return list;
}

}  // namespace qv::platform
