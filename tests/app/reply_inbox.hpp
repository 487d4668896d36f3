#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_call.hpp"

namespace qv::app::testing {

// Collects the replies of calls made by a test, each under the number of its call.
class ReplyInbox : public std::enable_shared_from_this<ReplyInbox> {
  public:
    struct Entry {
        std::size_t call;
        CommandReply reply;
    };

    static std::shared_ptr<ReplyInbox> create() {
        return std::shared_ptr<ReplyInbox>(new ReplyInbox);
    }

    ReplyHandle handle(std::size_t call = 0) {
        return ReplyHandle(std::make_unique<Sink>(shared_from_this(), call));
    }

    // Assigned rather than passed as a CallArgs temporary, which MinGW's GCC 12 at -O3 warns
    // about (a false maybe-uninitialized in the variant's destructor).
    CommandCall call(std::string name, Json args, std::size_t number = 0) {
        CommandCall c{std::move(name), {}, handle(number)};
        c.args = std::move(args);
        return c;
    }
    CommandCall call(std::string name, CallArgs args, std::size_t number = 0) {
        return CommandCall{std::move(name), std::move(args), handle(number)};
    }

    // Waits for `count` replies in all; a generous bound so a lost reply fails instead of hanging.
    bool wait_for(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return entries_.size() >= count; });
    }

    // The next reply in arrival order.
    std::optional<Entry> next() {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, std::chrono::seconds(60),
                               [&] { return taken_ < entries_.size(); }))
            return std::nullopt;
        return entries_[taken_++];
    }

    std::vector<Entry> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

    // Sinks destroyed without a reply: calls that were never answered.
    std::size_t dropped() {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

  private:
    ReplyInbox() = default;

    class Sink : public ReplySink {
      public:
        Sink(std::shared_ptr<ReplyInbox> inbox, std::size_t call)
            : inbox_(std::move(inbox)), call_(call) {}
        ~Sink() override {
            if (!delivered_) {
                std::lock_guard lock(inbox_->mutex_);
                ++inbox_->dropped_;
            }
        }
        void deliver(CommandReply reply) override {
            delivered_ = true;
            {
                std::lock_guard lock(inbox_->mutex_);
                inbox_->entries_.push_back({call_, std::move(reply)});
            }
            inbox_->arrived_.notify_all();
        }

      private:
        std::shared_ptr<ReplyInbox> inbox_;
        std::size_t call_;
        bool delivered_ = false;
    };

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Entry> entries_;
    std::size_t taken_ = 0;
    std::size_t dropped_ = 0;
};

// A gate that blocking jobs wait at; the bound keeps a broken run time from hanging the test.
class Gate {
  public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    bool wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return opened_.wait_for(lock, limit, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

}  // namespace qv::app::testing
