#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <string>

#include "shell/script_bridge.hpp"
#include "shell/win32/webview_bridge.hpp"

namespace qv::shell {
namespace {

// A JavaScript context of its own for each test; run() gives the value's text.
class JsContextTest : public ::testing::Test {
  protected:
    JsContextTest() : context_(jsc_context_new()) {}
    ~JsContextTest() override { g_object_unref(context_); }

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

// Runs the injected script with a stand-in message handler. A held answer waits for the test
// to settle it (held[i].resolve or reject), so replies can arrive in any order.
class BridgeScriptJsTest : public JsContextTest {
  protected:
    void SetUp() override {
        run(R"js(
            var window = globalThis;
            var posted = [], held = [];
            var answer = { reject: false, hold: false, value: '{"value":42,"after":[1,"b"]}' };
            var timers = [], frames = [];
            window.setTimeout = function (f, ms) { timers.push({ f: f, ms: ms }); };
            window.requestAnimationFrame = function (f) { frames.push(f); };
            window.webkit = { messageHandlers: { quorvanel: { postMessage: function (m) {
                posted.push(m);
                if (answer.hold) return new Promise(function (resolve, reject) {
                    held.push({ resolve: resolve, reject: reject }); });
                return answer.reject ? Promise.reject(new Error("Command x not found"))
                                     : Promise.resolve(answer.value);
            } } } };
        )js");
        run(bridge_script(key_));
    }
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

// Two calls, each noting in `order` how it settled: its value, or "failed:" and the error's
// text (or its name for an error object).
constexpr const char* two_held_calls = R"js(
    var order = []; held = []; answer.hold = true;
    [0, 1].forEach(function (n) {
      __QUORVANEL_IPC__.invoke("scan_directory").then(
        function (v) { order.push(n + ":" + JSON.stringify(v)); },
        function (e) { order.push(n + " failed:" + (typeof e === "string" ? e : e.name)); });
    });)js";

TEST_F(BridgeScriptJsTest, RepliesSettleInTheOrderTheyArriveThoughRowsWaitForAFrame) {
    struct Case {
        const char* arrivals;
        const char* settled;
    };
    const Case cases[] = {
        // A folder clicked twice whose first fetch succeeds and whose second then fails.
        {R"js(held[0].resolve(['[["name"],["x"]]']); held[1].reject(new Error("Cannot read directory"));)js",
         R"js(0:[{"name":"x"}]|1 failed:Cannot read directory)js"},
        {R"js(held[0].resolve(['[["name"],["x"]]']); held[1].resolve('{"v":1}');)js",
         R"js(0:[{"name":"x"}]|1:{"v":1})js"},
        {R"js(held[0].resolve(['[["name"],["x"]]']); held[1].resolve(['[["name"],["y"]]']);)js",
         R"js(0:[{"name":"x"}]|1:[{"name":"y"}])js"},
        {R"js(held[0].resolve(['[["name"],']); held[1].resolve('{"v":1}');)js",
         R"js(0 failed:SyntaxError|1:{"v":1})js"},
        // The order of arrival, not of the calls.
        {R"js(held[1].resolve(['[["name"],["y"]]']); held[0].reject(new Error("late"));)js",
         R"js(1:[{"name":"y"}]|0 failed:late)js"},
    };
    for (const auto& c : cases) {
        run(two_held_calls);
        run(c.arrivals);
        EXPECT_EQ(run("order.join('|')"), "") << c.arrivals;
        // Each frame drawn and each timer due in a task of its own, as the page's loop runs them.
        while (run("frames.length + timers.length") != "0") {
            run(R"js(if (frames.length) frames.shift()();
                     else { timers.sort(function (a, b) { return a.ms - b.ms; }); timers.shift().f(); })js");
        }
        EXPECT_EQ(run("order.join('|')"), c.settled) << c.arrivals;
    }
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

// Runs the WebView2 bridge script with a stand-in of its message channel: deliver() hands the
// page one reply as the window posts it, its JSON parsed into the event's data.
class WebViewBridgeScriptJsTest : public JsContextTest {
  protected:
    void SetUp() override {
        run(R"js(
            var window = globalThis;
            window.top = window;
            window.location = { origin: ")js" +
            std::string(app_origin) + R"js(" };
            var posted = [], listeners = [];
            window.crypto = { getRandomValues: function (a) {
                for (var i = 0; i < a.length; i++) a[i] = 0x9e3779b9 * (i + 1) >>> 0;
                return a;
            } };
            window.chrome = { webview: {
                postMessage: function (m) { posted.push(m); },
                addEventListener: function (type, f) { if (type === "message") listeners.push(f); }
            } };
            var order = [];
            function call(name) {
              __QUORVANEL_IPC__.invoke(name).then(
                function (v) { order.push(name + ":" + JSON.stringify(v)); },
                function (e) { order.push(name + " failed:" + (typeof e === "string" ? e : e.name)); });
            }
        )js");
        run(win32::webview_bridge_script(key_));
    }
    // Answers carry the token the document sent with its calls.
    void deliver(long long id, const app::CommandReply& reply) {
        const app::Json text = win32::reply_message(id, reply, run("posted[0].page"));
        run("var data = JSON.parse(" + text.dump() +
            "); listeners.forEach(function (f) { f({ data: data }); });");
    }
};

TEST_F(WebViewBridgeScriptJsTest, RepliesSettleInTheOrderTheyArrive) {
    run(R"js(call("a"); call("b"); call("c");)js");
    ASSERT_EQ(run("posted.map(function (m) { return m.id + m.cmd; }).join()"), "1a,2b,3c");
    deliver(2, app::CommandReply::success_rows(R"([["name"],["x"]])"));
    deliver(1, app::CommandReply::failure("Cannot read directory"));
    deliver(3, app::CommandReply::success(app::Json{{"v", 1}}));
    EXPECT_EQ(run("order.join('|')"),
              R"js(b:[{"name":"x"}]|a failed:Cannot read directory|c:{"v":1})js");
}

TEST_F(WebViewBridgeScriptJsTest, RowsThatCannotBeBuiltBackRejectAndLaterCallsStillSettle) {
    // No list of keys, or a row that is no list.
    const char* const unbuildable[] = {"[]", "7", "[null]", R"([["name"],null])"};
    long long id = 0;
    for (const char* rows : unbuildable) {
        run(R"js(order = []; call("rows"); call("after");)js");
        deliver(++id, app::CommandReply::success_rows(rows));
        deliver(++id, app::CommandReply::success(nullptr));
        EXPECT_EQ(run("order.join('|')"), "rows failed:TypeError|after:null") << rows;
    }
}

}  // namespace
}  // namespace qv::shell
