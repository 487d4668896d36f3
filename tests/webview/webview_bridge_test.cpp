/*
 * Exercises the web-view bridge from outside. It checks how reply_message lays out its JSON with
 * and without a page token, and which guards the injected bridge script contains. It checks how
 * PageState ties a document's token to a navigation generation. It also checks ReplyQueue, which
 * gathers replies that WebViewReplySink handles send from any thread and wakes its window with a
 * posted message. The queue tests drain it the way the window's thread would, keeping an item only
 * while its page still lives at the generation recorded with it.
 */
#include "shell/win32/webview_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace qv::shell::win32 {
namespace {

using app::Json;

TEST(WebViewReplyMessage, CarriesTheValueOrTheErrorText) {
    struct Case {
        app::CommandReply reply;
        Json expected;
    };
    // Every case answers call 3. The first case lists b before a, so an object with sorted keys
    // would fail the comparison. The last case shows that a failure carrying a JSON value in place
    // of text reports that value, dumped, as its error string.
    const Case cases[] = {
        {app::CommandReply::success(Json{{"b", 1}, {"a", 2}}),
         Json{{"id", 3}, {"ok", true}, {"value", Json{{"b", 1}, {"a", 2}}}}},
        {app::CommandReply::success(nullptr), Json{{"id", 3}, {"ok", true}, {"value", nullptr}}},
        {app::CommandReply::success_rows(R"([["b","a"],[1,"\u0001"]])"),
         Json{{"id", 3}, {"ok", true}, {"rows", Json::array({{"b", "a"}, {1, "\x01"}})}}},
        {app::CommandReply::failure("Access is denied."),
         Json{{"id", 3}, {"ok", false}, {"error", "Access is denied."}}},
        {app::CommandReply{false, Json{{"code", 5}}, std::nullopt},
         Json{{"id", 3}, {"ok", false}, {"error", "{\"code\":5}"}}},
    };
    for (const auto& c : cases) {
        const std::string text = reply_message(3, c.reply);
        EXPECT_EQ(text, c.expected.dump()) << "keys keep their order";
        // With the calling document's token right after the id, so that document alone takes it.
        Json with_page = Json::object();
        // Rebuilds the expected object key by key and inserts page straight after id, so the
        // comparison also fixes where the token sits.
        for (const auto& [key, value] : c.expected.items()) {
            with_page[key] = value;
            if (key == "id") with_page["page"] = "d0c";
        }
        EXPECT_EQ(reply_message(3, c.reply, "d0c"), with_page.dump());
    }
}

TEST(WebViewBridgeScript, GivesTheKeyOnlyToTheAppsOwnTopLevelPage) {
    // Any 64-character text serves as the key, because the test only looks for it verbatim inside
    // the script's var declaration.
    const std::string key(64, 'c');
    const std::string script = webview_bridge_script(InvocationKey(key));
    EXPECT_NE(script.find("window !== window.top"), std::string::npos);
    EXPECT_NE(
        script.find(std::string("window.location.origin !== \"") + std::string(app_origin) + "\""),
        std::string::npos);
    EXPECT_NE(script.find("var key = \"" + key + "\""), std::string::npos);
    EXPECT_NE(script.find("__QUORVANEL_IPC__"), std::string::npos);
    // Each document sends a random token of its own and takes only answers that carry it.
    EXPECT_NE(script.find("getRandomValues"), std::string::npos);
    // These are exact substrings, so rewording the script's post call or its answer check fails
    // the test even when behaviour stays the same.
    EXPECT_NE(script.find("post({ id: id, page: page,"), std::string::npos);
    EXPECT_NE(script.find("answer.page !== page"), std::string::npos);
}

// The old document can still post after the navigation to the new one has started: its token,
// seen before, keeps its generation, so its replies count as the old page's.
TEST(WebViewPageState, ATokenSeenBeforeANavigationKeepsItsDocument) {
    // document_of gives a token the generation current when it is first seen and keeps that from
    // then on. In the trace, old stays 5 after the step to 6, and new stays 6 after the step to 7.
    PageState page;
    page.generation = 5;
    EXPECT_EQ(page.document_of("old"), 5u);
    page.generation = 6;  // NavigationStarting
    EXPECT_EQ(page.document_of("old"), 5u);
    EXPECT_EQ(page.document_of("new"), 6u);
    page.generation = 7;
    EXPECT_EQ(page.document_of("new"), 6u);
    EXPECT_EQ(page.document_of("newest"), 7u);
}

class ReplyQueueTest : public testing::Test {
  protected:
    void SetUp() override {
        // A message-only STATIC window gives the queue a real HWND to post to without showing
        // anything.
        window_ = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(window_, nullptr);
        // WM_APP + 7 is the wake-up message the queue posts, and the wake check below peeks for
        // exactly that one.
        queue_ = std::make_shared<ReplyQueue>(window_, WM_APP + 7);
    }
    void TearDown() override { DestroyWindow(window_); }

    // What the window's thread would post to the page: ids of the live page.
    std::map<long long, int> drain() {
        std::map<long long, int> seen;
        for (auto& pending : queue_->take()) {
            // An expired page, or one that has moved to a later generation since the sink was
            // made, drops the reply.
            auto page = pending.page.lock();
            if (page && page->generation == pending.generation) ++seen[pending.id.get<long long>()];
        }
        return seen;
    }

    HWND window_ = nullptr;
    std::shared_ptr<ReplyQueue> queue_;
};

TEST_F(ReplyQueueTest, RepliesFromManyThreadsArriveOnceEach) {
    auto page = std::make_shared<PageState>();
    std::vector<app::ReplyHandle> handles;
    for (long long id = 0; id < 1000; ++id)
        handles.emplace_back(std::make_unique<WebViewReplySink>(queue_, page, Json(id)));
    std::vector<std::thread> workers;
    std::atomic<std::size_t> next{0};
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&] {
            // next++ is atomic, so each index goes to exactly one of the eight workers. send
            // consumes the moved handle.
            for (std::size_t i; (i = next++) < handles.size();)
                std::move(handles[i]).send(app::CommandReply::success(nullptr));
        });
    for (auto& w : workers) w.join();
    auto seen = drain();
    ASSERT_EQ(seen.size(), 1000u);
    // A map of 1000 ids, each counted once, proves that no reply was lost or duplicated under
    // contention.
    for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
    // The window was woken.
    MSG msg;
    // Only one wake-up message is removed and checked, so the test asks for at least one wake, not
    // one per reply.
    EXPECT_TRUE(PeekMessageW(&msg, window_, WM_APP + 7, WM_APP + 7, PM_REMOVE));
}

TEST_F(ReplyQueueTest, DropsRepliesForAPageThatWentAway) {
    auto page = std::make_shared<PageState>();
    app::ReplyHandle old_document(std::make_unique<WebViewReplySink>(queue_, page, Json(1)));
    // Bumping the generation makes the sink made before it stale, even though both sinks share
    // this PageState.
    ++page->generation;  // a new document
    app::ReplyHandle new_document(std::make_unique<WebViewReplySink>(queue_, page, Json(2)));
    auto closed_page = std::make_shared<PageState>();
    app::ReplyHandle closed(std::make_unique<WebViewReplySink>(queue_, closed_page, Json(3)));
    // After this reset, closed.page_gone reports true, so the sink does not keep the page alive.
    closed_page.reset();
    // An update download asks this to stop when nobody will read it.
    EXPECT_TRUE(old_document.page_gone());
    EXPECT_FALSE(new_document.page_gone());
    EXPECT_TRUE(closed.page_gone());
    // page() tells apart two documents that share one PageState.
    EXPECT_NE(old_document.page(), new_document.page());
    std::move(old_document).send(app::CommandReply::success(1));
    std::move(new_document).send(app::CommandReply::success(2));
    std::move(closed).send(app::CommandReply::success(3));
    // Only id 2 remains: id 1 belongs to an older generation and id 3 to a page that is gone.
    EXPECT_EQ(drain(), (std::map<long long, int>{{2, 1}}));
}

TEST_F(ReplyQueueTest, ACallDroppedUnansweredStillSettlesAndADetachedQueueTakesNothing) {
    auto page = std::make_shared<PageState>();
    { app::ReplyHandle forgotten(std::make_unique<WebViewReplySink>(queue_, page, Json(9))); }
    auto items = queue_->take();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items.front().reply.ok);
    EXPECT_EQ(items.front().reply.value, dropped_reply_text);

    // Once the queue is detached, later sends leave take with nothing.
    queue_->detach();
    app::ReplyHandle late(std::make_unique<WebViewReplySink>(queue_, page, Json(10)));
    std::move(late).send(app::CommandReply::success(nullptr));
    EXPECT_TRUE(queue_->take().empty());
}

}  // namespace
}  // namespace qv::shell::win32
