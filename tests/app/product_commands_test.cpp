#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "app/product_commands.hpp"
#include "config/build_settings.hpp"
#include "reply_inbox.hpp"

namespace qv::app {
namespace {

using testing::ReplyInbox;

CommandReply call_product(std::string name, Json args) {
    auto inbox = ReplyInbox::create();
    answer_command_call(inbox->call(std::move(name), std::move(args)));
    auto entry = inbox->next();
    EXPECT_TRUE(entry.has_value());
    return entry ? entry->reply : CommandReply::failure("no reply");
}

TEST(ProductCommands, FolderCommandsAnswerThroughTheTable) {
    const auto empty = call_product("clean_items", Json{{"categoryIds", Json::array()}});
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value.dump(), R"({"freedBytes":0,"failedCount":0,"errors":[]})");

    const auto missing = call_product("clean_items", Json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value,
              "invalid args `categoryIds` for command `clean_items`: command clean_items missing "
              "required key categoryIds");

    const auto not_dir = call_product("scan_directory", Json{{"path", ""}});
    EXPECT_FALSE(not_dir.ok);
    EXPECT_EQ(not_dir.value, "Not a directory: ");

    const auto volumes = call_product("get_disk_overview", Json{{"unused", 1}});
    ASSERT_TRUE(volumes.ok);
    EXPECT_TRUE(volumes.value.is_array());
}

TEST(ProductCommands, ScanDirectoryWritesEntriesInRecordOrder) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "qv-product-scan";
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "a.bin") << std::string(10, 'x');
    std::ofstream(dir / "b.txt") << "abc";

    const auto reply = call_product("scan_directory", Json{{"path", dir.string()}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    ASSERT_EQ(reply.value.size(), 2u);
    const auto& first = reply.value[0];
    std::vector<std::string> order;
    for (const auto& item : first.items()) order.push_back(item.key());
    EXPECT_EQ(order,
              (std::vector<std::string>{"name", "path", "sizeBytes", "isDir", "childCount"}));
    EXPECT_EQ(first["name"], "sub");
    EXPECT_EQ(first["sizeBytes"], 10u);
    EXPECT_EQ(first["childCount"], 1u);
    EXPECT_TRUE(reply.value[1]["childCount"].is_null());
    fs::remove_all(dir);
}

TEST(ProductCommands, NetworkCommandsAreRows) {
    for (const char* name : {"get_network_status", "flush_dns", "reset_network_adapter",
                             "run_speed_test", "diagnose_connection"})
        EXPECT_NE(product_command_table().find(name), nullptr) << name;

    // Natively no PowerShell is found; under Wine its own stand-in may answer: either way the
    // status keeps its shape.
    const auto status = call_product("get_network_status", Json::object());
    ASSERT_TRUE(status.ok) << status.value.dump();
    std::vector<std::string> order;
    for (const auto& item : status.value.items()) order.push_back(item.key());
    EXPECT_EQ(order, (std::vector<std::string>{"adapters", "localIp", "dnsServers"}));
}

// What the diagnosis and the speed test reach out to in a build that runs tests here.
TEST(ProductCommands, TestBuildKeepsNetworkEndpointsOnThisMachine) {
    namespace settings = config::build_settings;
    EXPECT_TRUE(settings::speed_test_url().starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(settings::speed_test_url().ends_with("/1MB.zip"));
    EXPECT_TRUE(settings::internet_ping_target().starts_with("127."));
    EXPECT_EQ(settings::dns_test_domain(), "localhost");
    EXPECT_TRUE(settings::https_test_url().starts_with("https://localhost"));
}

}  // namespace
}  // namespace qv::app
