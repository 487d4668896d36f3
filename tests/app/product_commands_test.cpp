#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "care/runner.hpp"
#include "care/storage.hpp"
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

TEST(ProductCommands, StorageCommandsAnswerThroughTheTable) {
    const auto warnings = call_product("get_disk_usage_warnings", Json::object());
    ASSERT_TRUE(warnings.ok) << warnings.value.dump();
    ASSERT_TRUE(warnings.value.is_array());
    for (const auto& warning : warnings.value) {
        std::vector<std::string> order;
        for (const auto& item : warning.items()) order.push_back(item.key());
        EXPECT_EQ(order,
                  (std::vector<std::string>{"mountPoint", "name", "usedPercent", "severity"}));
    }

#ifndef _WIN32
    // Linux has no PowerShell: the reply is the runner's answer mapped as the command maps it.
    // (On Windows this would run the machine's real PowerShell; the stand-in tests cover it.)
    const auto expect_mapped = [](const char* name, std::string_view script, auto parse) {
        const auto reply = call_product(name, Json::object());
        const auto output = care::run_powershell(script);
        if (!output) {
            EXPECT_FALSE(reply.ok) << name;
            EXPECT_EQ(reply.value, output.error()) << name;
            return;
        }
        const auto records = parse(*output);
        EXPECT_EQ(reply.ok, records.has_value()) << name;
        if (records) {
            EXPECT_EQ(reply.value, Json(*records)) << name;
        } else {
            EXPECT_EQ(reply.value, records.error()) << name;
        }
    };
    expect_mapped("get_disk_health", care::disk_health_script, care::disk_health_from_output);
    expect_mapped("get_disk_fragmentation", care::fragmentation_script,
                  care::fragmentation_from_output);
#endif
}

}  // namespace
}  // namespace qv::app
