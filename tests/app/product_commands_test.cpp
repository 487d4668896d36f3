/*
 * Tests the product command table end to end on the host machine, through the entry points that
 * take no table. call_product sends one call with a fresh ReplyInbox and returns its single reply.
 * The tests check the set of nineteen row names and the argument errors answered before any work.
 * They also check commands whose replies depend on the host: folder scans, startup items, storage
 * and network queries, and commands that run PowerShell, which fail with the runner's text where
 * it cannot be found. Some checks hold only off Windows and are compiled out there.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "app/product_commands.hpp"
#include "care/disk.hpp"
#include "care/runner.hpp"
#include "care/storage.hpp"
#include "config/build_settings.hpp"
#include "platform/process.hpp"
#include "reply_inbox.hpp"

namespace qv::app {
namespace {

using testing::ReplyInbox;

// Each call has its own inbox, so replies from different calls never mix. A missing reply is
// recorded as a failure and answered with the text "no reply".
CommandReply call_product(std::string name, Json args) {
    auto inbox = ReplyInbox::create();
    answer_command_call(inbox->call(std::move(name), std::move(args)));
    auto entry = inbox->next();
    EXPECT_TRUE(entry.has_value());
    return entry ? entry->reply : CommandReply::failure("no reply");
}

TEST(ProductCommands, TheTableHoldsExactlyTheNineteenCommands) {
    const std::vector<std::string> expected = {"get_cleanable_items",    "clean_items",
                                               "get_disk_overview",      "scan_directory",
                                               "get_startup_items",      "toggle_startup_item",
                                               "run_maintenance",        "get_system_summary",
                                               "get_defender_status",    "get_defender_threats",
                                               "start_defender_scan",    "get_disk_health",
                                               "get_disk_fragmentation", "get_disk_usage_warnings",
                                               "get_network_status",     "flush_dns",
                                               "reset_network_adapter",  "run_speed_test",
                                               "diagnose_connection"};
    // The table has no order of its own (it is kept by name length): compare as sets.
    std::vector<std::string> rows;
    for (const auto& row : product_command_rows()) rows.push_back(row.name);
    std::ranges::sort(rows);
    auto sorted = expected;
    std::ranges::sort(sorted);
    EXPECT_EQ(rows, sorted);
    // The table's own size must also equal the count, and each expected name must be found with
    // the same name on its row.
    EXPECT_EQ(product_command_table().size(), expected.size());
    for (const auto& name : expected) {
        const auto* row = product_command_table().find(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->name, name);
    }
}

TEST(ProductCommands, FolderCommandsAnswerThroughTheTable) {
    // An empty category list cleans nothing and answers the zero result, with its keys in the
    // order freedBytes, failedCount, errors.
    const auto empty = call_product("clean_items", Json{{"categoryIds", Json::array()}});
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value.dump(), R"({"freedBytes":0,"failedCount":0,"errors":[]})");

    const auto missing = call_product("clean_items", Json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value,
              "invalid args `categoryIds` for command `clean_items`: command clean_items missing "
              "required key categoryIds");

    // An empty path is not a directory, and the text ends with the path as sent, here nothing.
    const auto not_dir = call_product("scan_directory", Json{{"path", ""}});
    EXPECT_FALSE(not_dir.ok);
    EXPECT_EQ(not_dir.value, "Not a directory: ");

    // The unused key is ignored. The volume list depends on the host, so only its JSON kind is
    // checked.
    const auto volumes = call_product("get_disk_overview", Json{{"unused", 1}});
    ASSERT_TRUE(volumes.ok);
    EXPECT_TRUE(volumes.value.is_array());
}

TEST(ProductCommands, StartupCommandsAnswerThroughTheTable) {
    // The startup list depends on the host, so only its kind is checked.
    const auto listed = call_product("get_startup_items", Json::object());
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    EXPECT_TRUE(listed.value.is_array());

    // With a folder path as the location, the toggle is refused with the folder text.
    const auto folder =
        call_product("toggle_startup_item",
                     Json{{"name", "notes.lnk"}, {"enabled", false}, {"location", "C:\\Startup"}});
    EXPECT_FALSE(folder.ok);
    EXPECT_EQ(folder.value, "Cannot toggle startup folder items from here.");

    // The reply names enabled as missing, not location, because name is present and enabled comes
    // next in the table.
    const auto missing = call_product("toggle_startup_item", Json{{"name", "App"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value,
              "invalid args `enabled` for command `toggle_startup_item`: command "
              "toggle_startup_item missing required key enabled");
#ifndef _WIN32
    // No hives here: a registry entry's switch names the system's not-found description.
    const auto registry =
        call_product("toggle_startup_item",
                     Json{{"name", "App"},
                          {"enabled", true},
                          {"location", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"}});
    EXPECT_FALSE(registry.ok);
    EXPECT_EQ(registry.value,
              "Cannot open StartupApproved key: No such file or directory (os error 2)");
#endif
}

TEST(ProductCommands, ScanDirectoryWritesEntriesInRecordOrder) {
    namespace fs = std::filesystem;
    // Any leftover tree is removed first so that the counts below are exact. The tree holds a
    // subdirectory with a 10-byte file, plus a 3-byte file at the top.
    const fs::path dir = fs::temp_directory_path() / "qv-product-scan";
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "a.bin") << std::string(10, 'x');
    std::ofstream(dir / "b.txt") << "abc";

    const auto reply = call_product("scan_directory", Json{{"path", dir.string()}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    // Written as rows on the worker; built back, the same text as the entries' JSON value.
    ASSERT_TRUE(reply.rows.has_value());
    const auto entries = care::scan_directory(dir.string(), platform::system_file_system());
    ASSERT_TRUE(entries);
    // dump(-1, ' ', false, replace) is the compact form with invalid UTF-8 replaced, and the
    // reply's text must match it exactly.
    EXPECT_EQ(reply.json_text(), Json(*entries).dump(-1, ' ', false, Json::error_handler_t::replace));
    const auto value = reply.json();
    // There are two entries with sub first. The directory's size is its single file's 10 bytes and
    // its childCount is 1, while the second entry, a file, has a null childCount.
    ASSERT_EQ(value.size(), 2u);
    const auto& first = value[0];
    std::vector<std::string> order;
    for (const auto& item : first.items()) order.push_back(item.key());
    EXPECT_EQ(order,
              (std::vector<std::string>{"name", "path", "sizeBytes", "isDir", "childCount"}));
    EXPECT_EQ(first["name"], "sub");
    EXPECT_EQ(first["sizeBytes"], 10u);
    EXPECT_EQ(first["childCount"], 1u);
    EXPECT_TRUE(value[1]["childCount"].is_null());
    fs::remove_all(dir);
}

// The full flag must be present and be a real boolean; the string "yes" is refused.
TEST(ProductCommands, MaintenanceNeedsItsFullFlagBeforeItRuns) {
    const struct {
        Json args;
        const char* error;
    } cases[] = {
        {Json::object(),
         "invalid args `full` for command `run_maintenance`: command run_maintenance missing "
         "required key full"},
        {Json{{"full", "yes"}},
         "invalid args `full` for command `run_maintenance`: invalid type: string \"yes\", "
         "expected a boolean"},
    };
    for (const auto& c : cases) {
        const auto reply = call_product("run_maintenance", c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, c.error);
    }
}

// A capitalized type, a leading space or an empty string all fail the exact check, and the error
// echoes the type as sent. The misspelt key "scantype" is reported as scanType missing, since key
// lookup is case sensitive.
TEST(ProductCommands, DefenderScanRefusesAnUnknownTypeInTheTask) {
    for (const std::string type : {"Full", "QUICK", " quick", ""}) {
        const auto reply = call_product("start_defender_scan", Json{{"scanType", type}});
        EXPECT_FALSE(reply.ok) << type;
        EXPECT_EQ(reply.value, Json("Invalid scan type: " + type + ". Use 'quick' or 'full'."));
    }
    const auto missing = call_product("start_defender_scan", Json{{"scantype", "quick"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value,
              "invalid args `scanType` for command `start_defender_scan`: command "
              "start_defender_scan missing required key scanType");
}

// Where no powershell can be found (Linux), every Defender command answers the runner's text.
TEST(ProductCommands, DefenderCommandsReachTheRunner) {
    // Skipped when the launcher can resolve powershell, since the commands would then really run
    // on this machine.
    if (platform::SystemProcessLauncher().resolve("powershell"))
        GTEST_SKIP() << "a powershell is installed here";
    const std::pair<const char*, Json> calls[] = {
        {"get_defender_status", Json::object()},
        {"get_defender_threats", Json::object()},
        {"start_defender_scan", Json{{"scanType", "quick"}}},
        {"start_defender_scan", Json{{"scanType", "full"}}},
    };
    // Every call, including both valid scan types, gets the same failure when the runner cannot
    // start.
    for (const auto& [name, args] : calls) {
        const auto reply = call_product(name, args);
        EXPECT_FALSE(reply.ok) << name;
        EXPECT_EQ(reply.value, "Failed to run powershell: program not found") << name;
    }
}

// Only the presence of the five network rows is checked here.
TEST(ProductCommands, NetworkCommandsAreRows) {
    for (const char* name : {"get_network_status", "flush_dns", "reset_network_adapter",
                             "run_speed_test", "diagnose_connection"})
        EXPECT_NE(product_command_table().find(name), nullptr) << name;

    // Natively no PowerShell is found; under Wine its own stand-in may answer: either way the
    // status keeps its shape.
    const auto status = call_product("get_network_status", Json::object());
    // get_network_status must still succeed, with its keys in the order adapters, localIp,
    // dnsServers.
    ASSERT_TRUE(status.ok) << status.value.dump();
    std::vector<std::string> order;
    for (const auto& item : status.value.items()) order.push_back(item.key());
    EXPECT_EQ(order, (std::vector<std::string>{"adapters", "localIp", "dnsServers"}));
}

// What the diagnosis, the speed test and the update check reach out to in a build that runs
// tests here.
TEST(ProductCommands, TestBuildKeepsNetworkEndpointsOnThisMachine) {
    namespace settings = config::build_settings;
    // Each endpoint must point at the loopback address or at localhost, so a test build reaches
    // only this machine.
    EXPECT_TRUE(settings::speed_test_url().starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(settings::speed_test_url().ends_with("/1MB.zip"));
    EXPECT_TRUE(settings::internet_ping_target().starts_with("127."));
    EXPECT_EQ(settings::dns_test_domain(), "localhost");
    EXPECT_TRUE(settings::https_test_url().starts_with("https://localhost"));
    const std::string_view update_host = settings::update_host();
    EXPECT_TRUE(update_host.starts_with("127.0.0.1:") || update_host.starts_with("localhost:"))
        << update_host;
}

TEST(ProductCommands, StorageCommandsAnswerThroughTheTable) {
    // Each warning's keys must come in the order mountPoint, name, usedPercent, severity; an empty
    // list passes.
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
