// The real program's window under Wine, its web view played by our fake runtime, and the
// program without any runtime.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../single_instance/process_test_support.hpp"
#include "app/dispatch.hpp"
#include "config/asset_store.hpp"
#include "config/permissions.hpp"
#include "platform/text.hpp"
#include "program_run.hpp"
#include "shell/script_bridge.hpp"
#include "shell/win32/webview_runtime.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;
using qv::test::Finished;
using qv::test::ProgramRun;
using qv::test::read_file;
using qv::test::windows_path;
using qv::text::narrow;
using qv::text::widen;
using ::testing::HasSubstr;

namespace {

// A folder of the run's own for what the program and the fake runtime write.
class WebViewWindow : public qv::test::ProgramFolder {};

int scaled(int logical, int dpi) {
    return MulDiv(logical, dpi, 96);
}

TEST_F(WebViewWindow, ServesThePageRunsTheBridgeAndEndsWithZeroWhenClosed) {
    ProgramRun program(
        folder_, {{L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", windows_path(QV_FAKE_RUNTIME_FOLDER)},
                  {L"QV_FAKE_WEBVIEW_REPORT", folder_.wstring()}});
    // The fake closes the window once it has played its page.
    Finished end = program.wait(300s);
    ASSERT_EQ(end.exit_code, 0) << end.standard_error;
    const Json report = Json::parse(read_file(folder_ / L"report.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << "no report from the fake runtime";
    const std::string origin(qv::shell::app_origin);

    // The runtime is asked for an environment over a kept user-data folder of the app.
    EXPECT_EQ(report["runtime_type"], 1);
    EXPECT_THAT(report["user_data_folder"].get<std::string>(),
                ::testing::EndsWith("\\com.quorvanel.desktop\\EBWebView"));
    EXPECT_TRUE(report["user_data_folder_exists"].get<bool>());
    EXPECT_TRUE(report["controller_parent_is_window"].get<bool>());

    // The page opens at the app's own origin; every request of it is the shell's to answer.
    EXPECT_EQ(report["navigate"], origin + "/index.html");
    EXPECT_FALSE(report["start_cancelled"].get<bool>());
    EXPECT_EQ(report["filters"], Json::array({origin + "/*"}));
    EXPECT_EQ(report["settings"],
              Json({{"script", true}, {"web_messages", true}, {"zoom_control", false}}));

    // The four assets, byte for byte, with their media types and no other header.
    const auto store = qv::config::AssetStore::built_in();
    std::set<std::string> asked;
    const auto& requests = report["requests"];
    ASSERT_EQ(requests.size(), 6u) << requests.dump(2);
    for (int i = 0; i < 4; ++i) {
        const auto& seen = requests[i];
        SCOPED_TRACE(seen.dump());
        const std::string path = seen["uri"].get<std::string>().substr(origin.size());
        const auto* asset = store.find(path);
        ASSERT_NE(asset, nullptr);
        asked.insert(path);
        EXPECT_EQ(seen["status"], 200);
        EXPECT_EQ(seen["reason"], "OK");
        EXPECT_EQ(seen["headers"], "Content-Type: " + std::string(asset->media_type));
        EXPECT_EQ(read_file(widen(seen["file"].get<std::string>())), store.read(*asset).value());
    }
    EXPECT_EQ(asked.size(), store.entries().size());
    EXPECT_EQ(requests[4]["status"], 404) << requests[4].dump();
    EXPECT_EQ(requests[4]["headers"], "Content-Type: text/plain");
    EXPECT_EQ(requests[5]["status"], 200) << "query and fragment are not part of the path";

    // The window: title, logical size and minimum, native resizable frame, shown and focused.
    const auto& window = report["window"];
    SCOPED_TRACE(window.dump());
    const int dpi = window["dpi"].get<int>();
    EXPECT_EQ(window["title"], "Quorvanel PC Care");
    EXPECT_EQ(window["client"], Json::array({scaled(1200, dpi), scaled(820, dpi)}));
    EXPECT_EQ(window["min_client"], Json::array({scaled(900, dpi), scaled(600, dpi)}));
    for (const char* flag : {"caption", "resizable", "maximize_box", "minimize_box", "visible",
                             "foreground", "per_monitor_aware", "icon"})
        EXPECT_TRUE(window[flag].get<bool>()) << flag;
    // The web view fills the client area and follows its size.
    EXPECT_EQ(report["bounds_before"], window["client"]);
    EXPECT_TRUE(report["web_view_visible"].get<bool>());
    EXPECT_NE(report["resized_client"], window["client"]);
    EXPECT_EQ(report["bounds_after"], report["resized_client"]);

    // The bridge: the run's key reaches only the app's own top-level page.
    EXPECT_EQ(report["key_length"], 64);
    EXPECT_TRUE(report["script_guards_origin"].get<bool>());
    EXPECT_TRUE(report["script_defines_ipc"].get<bool>());
    ASSERT_TRUE(report["first_calls_answered"].get<bool>());
    ASSERT_TRUE(report["reload_answered"].get<bool>());
    const auto& replies = report["replies"];
    auto only = [&](const std::string& id) -> Json {
        if (!replies.contains(id) || replies[id].size() != 1) {
            ADD_FAILURE() << "call " << id
                          << " was not answered exactly once: " << replies.value(id, Json());
            return Json::object();
        }
        return replies[id][0];
    };
    EXPECT_EQ(only("1"),
              Json({{"id", 1}, {"page", "first-document"}, {"ok", true}, {"value", "1.0.4"}}));
    EXPECT_EQ(only("2"), Json({{"id", 2},
                               {"page", "first-document"},
                               {"ok", false},
                               {"error", qv::app::command_not_found_text("no_such_command")}}));
    EXPECT_THAT(only("3").value("error", ""), HasSubstr("invocation key"));
    EXPECT_THAT(only("4").value("error", ""), HasSubstr("own page"));
    EXPECT_EQ(only("5").value("error", ""),
              qv::config::not_allowed_text("plugin:window|set_title"));
    int failed_from_workers = 0;
    for (int id = 1000; id < 2000; ++id)
        if (only(std::to_string(id)).value("ok", true) == false) ++failed_from_workers;
    EXPECT_EQ(failed_from_workers, 1000) << "a folder that does not exist cannot be scanned";
    // A navigation that started and brought no new document leaves the page's calls settling,
    // those made before it and those made after.
    EXPECT_FALSE(report["abandoned_cancelled"].get<bool>());
    ASSERT_TRUE(report["abandoned_answered"].get<bool>());
    for (const char* id : {"6", "9"})
        EXPECT_EQ(only(id), Json({{"id", std::stoi(id)},
                                  {"page", "first-document"},
                                  {"ok", true},
                                  {"value", "1.0.4"}}));
    // The reply for the page before the reload is dropped; the new page's call is answered.
    // The old page's call posted after the navigation had started, with the id of the new
    // page's first call, gets no reply: the new call gets only its own, with its page's token.
    EXPECT_FALSE(report["reload_cancelled"].get<bool>());
    EXPECT_FALSE(replies.contains("7")) << replies["7"];
    EXPECT_EQ(only("8"),
              Json({{"id", 8}, {"page", "second-document"}, {"ok", true}, {"value", "1.0.4"}}));
    // A document whose first call came after the next navigation had started: the call was
    // its own, and went with it.
    ASSERT_TRUE(report["late_call_answered"].get<bool>());
    EXPECT_FALSE(replies.contains("10")) << replies["10"];
    EXPECT_EQ(only("11"),
              Json({{"id", 11}, {"page", "last-document"}, {"ok", true}, {"value", "1.0.4"}}));
    EXPECT_EQ(replies.size(), 5u + 1000u + 2u + 2u) << "a reply without its call";

    // The page never leaves and opens no window.
    for (const auto& [uri, cancelled] : report["navigation_away_cancelled"].items())
        EXPECT_TRUE(cancelled.get<bool>()) << uri;
    EXPECT_EQ(report["new_window"], Json({{"handled", true}, {"window_given", false}}));
    // Closing the window closed the web view.
    EXPECT_TRUE(std::filesystem::exists(folder_ / L"closed.txt"));
}

// The visible top-level dialog box of a process, if it shows one.
HWND dialog_of(DWORD process) {
    const auto boxes = qv::test::visible_windows(L"#32770", process);
    return boxes.empty() ? nullptr : boxes.front();
}

TEST_F(WebViewWindow, WithoutARuntimeTellsTheUserAndEndsWithAnError) {
    const std::filesystem::path empty = folder_ / L"no-runtime";
    std::filesystem::create_directories(empty);
    struct Case {
        const char* name;
        std::wstring override_folder;
    };
    for (const auto& c : {Case{"an override folder without a runtime", empty.wstring()},
                          Case{"nothing installed", L""}}) {
        SCOPED_TRACE(c.name);
        ProgramRun program(folder_, {{L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", c.override_folder}});
        HWND box = nullptr;
        ASSERT_TRUE(
            qv::test::wait_until([&] { return (box = dialog_of(program.id())) != nullptr; }, 120s))
            << "no message box";
        wchar_t title[128] = {}, text[1024] = {};
        GetWindowTextW(box, title, 128);
        GetDlgItemTextW(box, 0xFFFF, text, 1024);
        const std::string message = narrow(text);
        EXPECT_EQ(narrow(title), "Quorvanel PC Care");
        EXPECT_EQ(message, qv::shell::win32::missing_runtime_text);
        EXPECT_THAT(message, HasSubstr("Microsoft Edge WebView2 Runtime"));
        EXPECT_THAT(message, HasSubstr("https://developer.microsoft.com/microsoft-edge/webview2/"));
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        Finished end = program.wait(120s);
        EXPECT_EQ(end.exit_code, 101);
        EXPECT_THAT(end.standard_error, HasSubstr(message));
    }
}

}  // namespace
