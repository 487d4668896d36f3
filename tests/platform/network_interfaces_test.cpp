/*
 * Checks listed_interfaces on hand-built table rows, then the live list from
 * system_network_interfaces. A row is kept only if it has at least one non-zero link speed, has a
 * hardware address and is not flagged disconnected. Among the rows kept so far, any that share the
 * last 96 GUID bits with another are then all dropped.
 */
#include "platform/network_interfaces.hpp"

#include <set>

#include <gtest/gtest.h>

namespace {

using qv::platform::InterfaceTableRow;

// Builds a row that passes every filter. Its GUID is zero except the first and last bytes, so two
// rows share the GUID tail exactly when guid_last matches.
InterfaceTableRow row(std::string name, std::uint8_t guid_first, std::uint8_t guid_last) {
    InterfaceTableRow r;
    r.info = {std::move(name), 100, 200};
    r.transmit_link_speed = 1'000'000'000;
    r.receive_link_speed = 1'000'000'000;
    r.has_hardware_address = true;
    r.guid[0] = guid_first;
    r.guid[15] = guid_last;
    return r;
}

std::vector<std::string> names(const std::vector<InterfaceTableRow>& rows) {
    std::vector<std::string> out;
    for (const auto& i : qv::platform::listed_interfaces(rows)) out.push_back(i.name);
    return out;
}

TEST(InterfaceTableFilter, LeavesOutRowsWithoutLinkStateOrHardwareAddress) {
    auto no_speed = row("no speed", 1, 1);
    no_speed.transmit_link_speed = no_speed.receive_link_speed = 0;
    auto receive_only = row("receive only", 2, 2);
    receive_only.transmit_link_speed = 0;
    auto disconnected = row("disconnected", 3, 3);
    disconnected.disconnected = true;
    auto no_address = row("no address", 4, 4);
    no_address.has_hardware_address = false;
    // "receive only" stays because one non-zero speed is enough.
    EXPECT_EQ(names({no_speed, receive_only, disconnected, no_address, row("Ethernet", 5, 5)}),
              (std::vector<std::string>{"receive only", "Ethernet"}));
}

TEST(InterfaceTableFilter, LeavesOutRowsSharingAGuidTailWithAnotherKeptRow) {
    // Same last 96 bits, different first 32: both go.
    EXPECT_EQ(names({row("Ethernet", 1, 9), row("Ethernet-Filter-0000", 2, 9), row("Wi-Fi", 3, 8)}),
              (std::vector<std::string>{"Wi-Fi"}));
    // A twin that failed the first tests does not count.
    auto down_twin = row("twin", 2, 9);
    down_twin.disconnected = true;
    EXPECT_EQ(names({row("Ethernet", 1, 9), down_twin}), (std::vector<std::string>{"Ethernet"}));
    // Differing only in the first 32 bits is what counts; the tail differing keeps both.
    EXPECT_EQ(names({row("a", 1, 1), row("b", 1, 2)}), (std::vector<std::string>{"a", "b"}));
    // A kept row carries its counters through: the 100 given in row comes back as received_bytes.
    EXPECT_EQ(qv::platform::listed_interfaces({row("Ethernet", 1, 1)}).front().received_bytes,
              100u);
}

// Runs on the real machine, so it only checks that names are non-empty and that each appears once.
TEST(SystemNetworkInterfaces, ListsNamedInterfacesOnce) {
    const auto list = qv::platform::system_network_interfaces().interfaces();
    std::set<std::string> seen;
    for (const auto& i : list) {
        EXPECT_FALSE(i.name.empty());
        EXPECT_TRUE(seen.insert(i.name).second) << i.name;
#ifndef _WIN32
        EXPECT_NE(i.name, "lo") << "loopback has no hardware address";
#endif
    }
}

}  // namespace
