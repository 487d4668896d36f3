/*
 * Keeps one queue of JSON messages for each page and channel id, plus at most one parked fetch
 * reply, all under one mutex. When a fetch is parked, post and close hand the queue to it at once.
 * A fetch is answered at once when messages are queued or the channel is closed; otherwise its
 * reply is parked. Every reply is sent after the mutex is released. A closed channel is erased
 * once its last messages have been taken.
 */
#include "shell/update/channel_hub.hpp"

#include <utility>
#include <vector>

namespace qv::shell::update {
namespace {

// What a fetch of a channel that is not there gets: nothing, and the end.
app::CommandReply nothing_more() {
    return app::CommandReply::success(
        app::Json{{"messages", app::Json::array()}, {"closed", true}});
}

}  // namespace

// Moves every queued message into one answer, so three posts followed by one fetch give a single
// array of three. When the channel is closed it is erased here, which leaves the caller's iterator
// dangling.
app::CommandReply ChannelHub::take(std::map<ChannelId, Channel>::iterator ch) {
    app::Json messages = app::Json::array();
    for (auto& message : ch->second.queued) messages.push_back(std::move(message));
    ch->second.queued.clear();
    const bool closed = ch->second.closed;
    if (closed) channels_.erase(ch);
    return app::CommandReply::success(
        app::Json{{"messages", std::move(messages)}, {"closed", closed}});
}

bool ChannelHub::open(ChannelId id) {
    std::lock_guard lock(mutex_);
    return channels_.try_emplace(id).second;
}

void ChannelHub::post(ChannelId id, app::Json message) {
    app::ReplyHandle waiting;
    app::CommandReply answer;
    {
        std::lock_guard lock(mutex_);
        auto ch = channels_.find(id);
        // Messages to an unknown or closed channel are dropped silently.
        if (ch == channels_.end() || ch->second.closed) return;
        ch->second.queued.push_back(std::move(message));
        // With no fetch parked, the message waits in the queue for the next fetch.
        if (!ch->second.waiting) return;
        waiting = std::move(ch->second.waiting);
        answer = take(ch);
    }
    std::move(waiting).send(std::move(answer));
}

void ChannelHub::close(ChannelId id) {
    app::ReplyHandle waiting;
    app::CommandReply answer;
    {
        std::lock_guard lock(mutex_);
        auto ch = channels_.find(id);
        if (ch == channels_.end()) return;
        ch->second.closed = true;
        if (!ch->second.waiting) return;
        waiting = std::move(ch->second.waiting);
        answer = take(ch);
    }
    std::move(waiting).send(std::move(answer));
}

void ChannelHub::fetch(ChannelId id, app::ReplyHandle reply) {
    app::ReplyHandle earlier;
    app::CommandReply answer;
    {
        std::lock_guard lock(mutex_);
        auto ch = channels_.find(id);
        if (ch == channels_.end()) {
            answer = nothing_more();
        } else if (!ch->second.queued.empty() || ch->second.closed) {
            answer = take(ch);
        } else {
            // One reader per channel: a second fetch replaces the first, which gets nothing.
            earlier = std::exchange(ch->second.waiting, std::move(reply));
            // No fetch was parked before, so this one waits. It is answered later by post, close,
            // close_all or forget_page.
            if (!earlier) return;
            answer = app::CommandReply::success(
                app::Json{{"messages", app::Json::array()}, {"closed", false}});
            reply = std::move(earlier);
        }
    }
    std::move(reply).send(std::move(answer));
}

void ChannelHub::close_all() {
    std::vector<std::pair<app::ReplyHandle, app::CommandReply>> answers;
    {
        std::lock_guard lock(mutex_);
        for (auto ch = channels_.begin(); ch != channels_.end();) {
            // A channel with no parked fetch stays in the map, closed, so a later fetch drains it
            // and ends it.
            ch->second.closed = true;
            // The next iterator is taken first because take erases the now-closed channel, which
            // invalidates ch.
            auto next = std::next(ch);
            if (ch->second.waiting) {
                auto waiting = std::move(ch->second.waiting);
                answers.emplace_back(std::move(waiting), take(ch));
            }
            ch = next;
        }
    }
    for (auto& [reply, answer] : answers) std::move(reply).send(std::move(answer));
}

void ChannelHub::forget_page(std::uint64_t page) {
    std::vector<app::ReplyHandle> waiting;
    {
        std::lock_guard lock(mutex_);
        // Ids order by page and then by id, so {page, 0} is the first possible key of that page,
        // and all of its channels follow in a row.
        auto ch = channels_.lower_bound(ChannelId{page, 0});
        while (ch != channels_.end() && ch->first.page == page) {
            if (ch->second.waiting) waiting.push_back(std::move(ch->second.waiting));
            ch = channels_.erase(ch);
        }
    }
    // Parked fetches of the forgotten page are answered as an unknown channel is: no messages,
    // closed true.
    for (auto& reply : waiting) std::move(reply).send(nothing_more());
}

}  // namespace qv::shell::update
