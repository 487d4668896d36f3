#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "app/command_call.hpp"

namespace qv::shell::update {

// Messages from a running operation to the page, in order. The page pulls them with the
// shell's internal fetch operation; a fetch with nothing queued waits for the next message.
class ChannelHub {
  public:
    void open(std::uint64_t id);
    void post(std::uint64_t id, app::Json message);
    // No message follows; the last fetch answers with closed true and the channel is gone.
    void close(std::uint64_t id);
    // Answers {"messages": [...], "closed": bool}; an unknown channel answers closed.
    void fetch(std::uint64_t id, app::ReplyHandle reply);
    // Answers every waiting fetch; used when the program ends.
    void close_all();

  private:
    struct Channel {
        std::deque<app::Json> queued;
        bool closed = false;
        app::ReplyHandle waiting;
    };
    // Takes what is queued for ch (erasing a closed channel) and makes the answer.
    app::CommandReply take(std::map<std::uint64_t, Channel>::iterator ch);

    std::mutex mutex_;
    std::map<std::uint64_t, Channel> channels_;
};

}  // namespace qv::shell::update
