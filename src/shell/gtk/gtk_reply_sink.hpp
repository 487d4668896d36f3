#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "app/command_call.hpp"

namespace qv::shell::gtk {

// The page a call came from. A new document (navigation, reload) gets a new generation (its
// page number) and a destroyed view drops the page, so a late reply for a page that is gone is
// dropped. Read from any thread.
struct PageState {
    std::atomic<std::uint64_t> generation = 0;
};

inline constexpr const char* dropped_reply_text = "The call ended without a reply";

// Carries one reply from any thread to the main thread, where WebKit's objects are touched.
class GtkReplySink final : public app::ReplySink {
  public:
    // Takes a reference to reply and context; runs on the main thread.
    GtkReplySink(std::weak_ptr<PageState> page, WebKitScriptMessageReply* reply,
                 JSCContext* context);
    ~GtkReplySink() override;
    void deliver(app::CommandReply reply) override;
    std::uint64_t page() const override { return generation_; }
    bool page_gone() const override;
    std::function<bool()> page_gone_check() const override;

  private:
    std::weak_ptr<PageState> page_;
    std::uint64_t generation_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

}  // namespace qv::shell::gtk
