#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "shell/update/channel_hub.hpp"

namespace qv::shell::update {
namespace {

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

app::Json event(int n) {
    return app::Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}};
}

TEST(ChannelHub, QueuedMessagesArriveInOrderAndTheLastFetchSaysClosed) {
    ChannelHub hub;
    hub.open(7);
    hub.post(7, event(1));
    hub.post(7, event(2));
    auto first = std::make_shared<Captured>();
    hub.fetch(7, capture(first));
    ASSERT_TRUE(first->reply);
    EXPECT_EQ(first->reply->value,
              (app::Json{{"messages", {event(1), event(2)}}, {"closed", false}}));

    hub.post(7, event(3));
    hub.close(7);
    hub.post(7, event(4));  // after closing: dropped
    auto last = std::make_shared<Captured>();
    hub.fetch(7, capture(last));
    ASSERT_TRUE(last->reply);
    EXPECT_EQ(last->reply->value, (app::Json{{"messages", {event(3)}}, {"closed", true}}));

    auto gone = std::make_shared<Captured>();
    hub.fetch(7, capture(gone));
    EXPECT_EQ(gone->reply->value, (app::Json{{"messages", app::Json::array()}, {"closed", true}}));
}

TEST(ChannelHub, AFetchWithNothingQueuedWaitsForTheNextMessageOrTheClose) {
    ChannelHub hub;
    hub.open(1);
    auto waiting = std::make_shared<Captured>();
    hub.fetch(1, capture(waiting));
    EXPECT_FALSE(waiting->reply);
    hub.post(1, event(5));
    ASSERT_TRUE(waiting->reply);
    EXPECT_EQ(waiting->reply->value, (app::Json{{"messages", {event(5)}}, {"closed", false}}));

    auto at_close = std::make_shared<Captured>();
    hub.fetch(1, capture(at_close));
    EXPECT_FALSE(at_close->reply);
    hub.close(1);
    ASSERT_TRUE(at_close->reply);
    EXPECT_EQ(at_close->reply->value["closed"], true);

    hub.open(2);
    auto at_exit = std::make_shared<Captured>();
    hub.fetch(2, capture(at_exit));
    hub.close_all();
    ASSERT_TRUE(at_exit->reply);
    EXPECT_EQ(at_exit->reply->value["closed"], true);
}

}  // namespace
}  // namespace qv::shell::update
