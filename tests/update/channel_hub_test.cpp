/*
 * Tests ChannelHub's message channels, each named by a pair of page and id. Messages posted to an
 * open channel queue until a fetch. A fetch answers at once with everything queued, or else waits
 * until the next post or close answers it. Once a channel is closed, posts are dropped and fetches
 * report it closed. Replies come back through a ReplyHandle whose sink writes into a shared
 * Captured, so a test can tell whether a fetch has been answered yet.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "shell/update/channel_hub.hpp"

namespace qv::shell::update {
namespace {

// Shared by the test and the sink, so the reply outlives the handle the hub consumes; it stays
// empty until a reply is delivered.
struct Captured {
    std::optional<app::CommandReply> reply;
};

app::ReplyHandle capture(std::shared_ptr<Captured> into) {
    struct Sink final : app::ReplySink {
        std::shared_ptr<Captured> into;
        void deliver(app::CommandReply reply) override { into->reply = std::move(reply); }
    };
    auto sink = std::make_unique<Sink>();
    sink->into = std::move(into);
    return app::ReplyHandle(std::move(sink));
}

// A progress message whose chunkLength n tells one queued message from another.
app::Json event(int n) {
    return app::Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}};
}

TEST(ChannelHub, QueuedMessagesArriveInOrderAndTheLastFetchSaysClosed) {
    ChannelHub hub;
    hub.open({0, 7});
    hub.post({0, 7}, event(1));
    hub.post({0, 7}, event(2));
    auto first = std::make_shared<Captured>();
    hub.fetch({0, 7}, capture(first));
    ASSERT_TRUE(first->reply);
    EXPECT_EQ(first->reply->value,
              (app::Json{{"messages", {event(1), event(2)}}, {"closed", false}}));

    hub.post({0, 7}, event(3));
    hub.close({0, 7});
    hub.post({0, 7}, event(4));  // after closing: dropped
    auto last = std::make_shared<Captured>();
    hub.fetch({0, 7}, capture(last));
    ASSERT_TRUE(last->reply);
    EXPECT_EQ(last->reply->value, (app::Json{{"messages", {event(3)}}, {"closed", true}}));

    // A fetch after the closing one still answers at once, with an empty array and closed true.
    auto gone = std::make_shared<Captured>();
    hub.fetch({0, 7}, capture(gone));
    EXPECT_EQ(gone->reply->value, (app::Json{{"messages", app::Json::array()}, {"closed", true}}));
}

TEST(ChannelHub, AFetchWithNothingQueuedWaitsForTheNextMessageOrTheClose) {
    ChannelHub hub;
    hub.open({0, 1});
    auto waiting = std::make_shared<Captured>();
    hub.fetch({0, 1}, capture(waiting));
    EXPECT_FALSE(waiting->reply);
    hub.post({0, 1}, event(5));
    ASSERT_TRUE(waiting->reply);
    EXPECT_EQ(waiting->reply->value, (app::Json{{"messages", {event(5)}}, {"closed", false}}));

    // The queue is empty because the previous fetch took event 5, so this fetch waits until close
    // answers it.
    auto at_close = std::make_shared<Captured>();
    hub.fetch({0, 1}, capture(at_close));
    EXPECT_FALSE(at_close->reply);
    hub.close({0, 1});
    ASSERT_TRUE(at_close->reply);
    EXPECT_EQ(at_close->reply->value["closed"], true);

    hub.open({0, 2});
    auto at_exit = std::make_shared<Captured>();
    hub.fetch({0, 2}, capture(at_exit));
    hub.close_all();
    ASSERT_TRUE(at_exit->reply);
    EXPECT_EQ(at_exit->reply->value["closed"], true);
}

// Every page counts its channels from 1: the same id of two pages names two channels, and a
// channel in use is not opened a second time.
TEST(ChannelHub, TheSameIdOfTwoPagesNamesTwoChannels) {
    ChannelHub hub;
    EXPECT_TRUE(hub.open({1, 1}));
    EXPECT_TRUE(hub.open({2, 1}));
    // open returns false for a channel that is still in use.
    EXPECT_FALSE(hub.open({2, 1}));
    hub.post({1, 1}, event(1));
    hub.post({2, 1}, event(2));
    hub.close({1, 1});
    auto old_page = std::make_shared<Captured>();
    hub.fetch({1, 1}, capture(old_page));
    EXPECT_EQ(old_page->reply->value, (app::Json{{"messages", {event(1)}}, {"closed", true}}));
    auto new_page = std::make_shared<Captured>();
    hub.fetch({2, 1}, capture(new_page));
    EXPECT_EQ(new_page->reply->value, (app::Json{{"messages", {event(2)}}, {"closed", false}}));
}

}  // namespace
}  // namespace qv::shell::update
