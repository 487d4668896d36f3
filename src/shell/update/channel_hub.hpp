#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "app/command_call.hpp"

namespace qv::shell::update {

// A channel as its page names it: every page counts its own ids from 1, so the page that made
// the call (app::ReplySink::page) is part of the name.
struct ChannelId {
    std::uint64_t page = 0;
    std::uint64_t id = 0;
    auto operator<=>(const ChannelId&) const = default;
};

// Messages from a running operation to the page, in order. The page pulls them with the
// shell's internal fetch operation; a fetch with nothing queued waits for the next message.
class ChannelHub {
  public:
    // False when that channel is open already: two operations never share one.
    bool open(ChannelId id);
    void post(ChannelId id, app::Json message);
    // No message follows; the last fetch answers with closed true and the channel is gone.
    void close(ChannelId id);
    // Answers {"messages": [...], "closed": bool}; an unknown channel answers closed.
    void fetch(ChannelId id, app::ReplyHandle reply);
    // Answers every waiting fetch; used when the program ends.
    void close_all();
    // The page has gone: its channels go, with what they hold.
    void forget_page(std::uint64_t page);

  private:
    struct Channel {
        std::deque<app::Json> queued;
        bool closed = false;
        app::ReplyHandle waiting;
    };
    // Takes what is queued for ch (erasing a closed channel) and makes the answer.
    app::CommandReply take(std::map<ChannelId, Channel>::iterator ch);

    std::mutex mutex_;
    std::map<ChannelId, Channel> channels_;
};

}  // namespace qv::shell::update
