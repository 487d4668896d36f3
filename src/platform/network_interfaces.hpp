#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::platform {

// One network interface with the system's running totals of its traffic. Texts are UTF-8.
struct NetworkInterfaceInfo {
    std::string name;
    std::uint64_t received_bytes = 0;
    std::uint64_t transmitted_bytes = 0;
};

// The interface list of the system-information facility, read afresh at every call; empty when
// the system's interface table cannot be read.
class NetworkInterfaceList {
  public:
    virtual ~NetworkInterfaceList() = default;
    virtual std::vector<NetworkInterfaceInfo> interfaces() const = 0;
};

const NetworkInterfaceList& system_network_interfaces();

// One row of the Windows interface table, reduced to what decides whether it is listed.
struct InterfaceTableRow {
    NetworkInterfaceInfo info;
    std::uint64_t transmit_link_speed = 0;
    std::uint64_t receive_link_speed = 0;
    bool disconnected = false;
    bool has_hardware_address = false;
    std::array<std::uint8_t, 16> guid{};  // in memory order: Data1 (4 bytes) first
};

// Leaves out rows without link speed, disconnected ones and those without a hardware address,
// then every row whose GUID matches another kept row's in all but its first 32 bits: those are
// the filter and miniport layers Windows lists beside an adapter.
std::vector<NetworkInterfaceInfo> listed_interfaces(const std::vector<InterfaceTableRow>& rows);

}  // namespace qv::platform
