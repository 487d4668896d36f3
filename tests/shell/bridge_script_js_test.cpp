#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <string>

#include "shell/script_bridge.hpp"

namespace qv::shell {
namespace {

// Runs the injected script in a JavaScript context with a stand-in message handler.
class BridgeScriptJsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        context_ = jsc_context_new();
        run(R"js(
            var window = globalThis;
            var posted = [];
            var answer = { reject: false, value: '{"value":42,"after":[1,"b"]}' };
            var timers = [], frames = [];
            window.setTimeout = function (f, ms) { timers.push({ f: f, ms: ms }); };
            window.requestAnimationFrame = function (f) { frames.push(f); };
            window.webkit = { messageHandlers: { quorvanel: { postMessage: function (m) {
                posted.push(m);
                return answer.reject ? Promise.reject(new Error("Command x not found"))
                                     : Promise.resolve(answer.value);
            } } } };
        )js");
        run(bridge_script(key_));
    }
    void TearDown() override { g_object_unref(context_); }

    std::string run(const std::string& code) {
        JSCValue* value = jsc_context_evaluate(context_, code.c_str(), -1);
        JSCException* exception = jsc_context_get_exception(context_);
        EXPECT_EQ(exception, nullptr) << (exception ? jsc_exception_get_message(exception) : "");
        char* text = jsc_value_to_string(value);
        std::string result = text != nullptr ? text : "";
        g_free(text);
        g_object_unref(value);
        return result;
    }

    InvocationKey key_{std::string(64, 'k')};
    JSCContext* context_ = nullptr;
};

TEST_F(BridgeScriptJsTest, PostsCmdKeyAndArgsAndResolvesWithTheValue) {
    run(R"js(var got; __QUORVANEL_IPC__.invoke("get_disk_overview", { a: 1 }).then(function (v) { got = v; });
             __QUORVANEL_IPC__.invoke("plugin:app|version");)js");
    EXPECT_EQ(run("JSON.stringify(posted)"), "[{\"cmd\":\"get_disk_overview\",\"key\":\"" +
                                                 key_.text() +
                                                 "\",\"args\":{\"a\":1}},"
                                                 "{\"cmd\":\"plugin:app|version\",\"key\":\"" +
                                                 key_.text() + "\",\"args\":{}}]");
    EXPECT_EQ(run("JSON.stringify(got)"), "{\"value\":42,\"after\":[1,\"b\"]}");
}

TEST_F(BridgeScriptJsTest, RejectsWithThePlainErrorText) {
    run(R"js(answer.reject = true; var failure;
             __QUORVANEL_IPC__.invoke("x").catch(function (e) { failure = e; });)js");
    EXPECT_EQ(run("typeof failure + ':' + failure"), "string:Command x not found");
}

TEST_F(BridgeScriptJsTest, TheGlobalCannotBeReplacedAndTheKeyIsNotReachable) {
    EXPECT_EQ(run(R"js(var before = __QUORVANEL_IPC__;
        try { window.__QUORVANEL_IPC__ = {}; } catch (e) {}
        try { delete window.__QUORVANEL_IPC__; } catch (e) {}
        try { __QUORVANEL_IPC__.invoke = null; } catch (e) {}
        var d = Object.getOwnPropertyDescriptor(window, "__QUORVANEL_IPC__");
        [before === __QUORVANEL_IPC__, typeof __QUORVANEL_IPC__.invoke, Object.isFrozen(before),
         d.writable, d.configurable].join())js"),
              "true,function,true,false,false");
    // Neither a global nor the function's own source gives the key away.
    EXPECT_EQ(run(R"js((function (k) {
        var seen = Object.getOwnPropertyNames(globalThis).some(function (n) {
            try { return String(globalThis[n]).indexOf(k) >= 0; } catch (e) { return false; } });
        return [seen, String(__QUORVANEL_IPC__.invoke).indexOf(k) >= 0].join();
        })(")js" + key_.text() +
                  R"js("))js"),
              "false,false");
}

// Runs the timer due first, as the page's event loop would.
constexpr const char* next_timer = R"js(
    timers.sort(function (a, b) { return a.ms - b.ms; }); timers.shift().f();)js";

TEST_F(BridgeScriptJsTest, RowsAreBuiltBackIntoRecordsAfterTheNextFrame) {
    // Taken at document start: a page that swaps the timer functions later changes nothing.
    run(R"js(var got = "waiting";
        window.setTimeout = window.requestAnimationFrame = function () { got = "swapped"; };
        answer.value = ['[["name","sizeBytes","isDir"],["a\\u00e9",7,false],["b",0,true]]'];
        __QUORVANEL_IPC__.invoke("scan_directory", { path: "/" }).then(function (v) { got = v; });)js");
    // Nothing is parsed before a frame has been drawn and its task has come.
    EXPECT_EQ(run("[got, frames.length, timers.length].join()"), "waiting,1,1");
    run("frames.shift()()");
    EXPECT_EQ(run("got"), "waiting");
    run(next_timer);
    EXPECT_EQ(run("JSON.stringify(got)"),
              "[{\"name\":\"a\xc3\xa9\",\"sizeBytes\":7,\"isDir\":false},"
              "{\"name\":\"b\",\"sizeBytes\":0,\"isDir\":true}]");
    EXPECT_EQ(run("Object.keys(got[0]).join()"), "name,sizeBytes,isDir");
}

TEST_F(BridgeScriptJsTest, RowsResolveInAHiddenWindowAndRowsThatDoNotParseReject) {
    // No frame comes: the timer stands in.
    run(R"js(var got = "waiting"; answer.value = ['[["name","path"]]'];
        __QUORVANEL_IPC__.invoke("scan_directory").then(function (v) { got = v; });)js");
    run(next_timer);
    EXPECT_EQ(run("JSON.stringify(got)"), "[]");

    // Rather than leave the call waiting.
    run(R"js(got = "waiting"; frames = []; timers = []; answer.value = ['[["name"],'];
        __QUORVANEL_IPC__.invoke("scan_directory").catch(function (e) { got = e.name; });)js");
    run(next_timer);
    EXPECT_EQ(run("got"), "SyntaxError");
}

TEST_F(BridgeScriptJsTest, APageSwappingThePostFunctionOrTheParserLaterChangesNothing) {
    run(R"js(var later; JSON.parse = function () { return "swapped"; };
             __QUORVANEL_IPC__.invoke("x").then(function (v) { later = v; });)js");
    EXPECT_EQ(run("later.value"), "42");
    run(R"js(var stolen = null;
        window.webkit.messageHandlers.quorvanel.postMessage = function (m) { stolen = m; return Promise.resolve(0); };
        __QUORVANEL_IPC__.invoke("get_disk_overview");)js");
    EXPECT_EQ(run("String(stolen)"), "null");
    EXPECT_EQ(run("posted.length"), "2");
}

}  // namespace
}  // namespace qv::shell
