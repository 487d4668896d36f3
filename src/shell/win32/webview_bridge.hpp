#pragma once

// The script and the reply's message are plain text and build on Linux too, where the bridge
// script's tests run it in JavaScriptCore; the queue and its sink are the window's.
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "app/command_call.hpp"
#include "shell/script_bridge.hpp"

namespace qv::shell::win32 {

// The script added to every new document: in the app's own top-level page it defines the same
// frozen window.__QUORVANEL_IPC__ as on Linux, over WebView2's message channel. Each call posts
// {id, cmd, key, args}; the shell answers {id, ok, value} or {id, ok: false, error}.
std::string webview_bridge_script(const InvocationKey& key);

// The page a call came from. A new document bumps the generation and a closed window drops
// the page, so a late reply for a page that is gone is dropped.
struct PageState {
    std::uint64_t generation = 0;
};

struct PendingReply {
    std::weak_ptr<PageState> page;
    std::uint64_t generation = 0;
    app::Json id;
    app::CommandReply reply;
};

// The message the page's bridge receives for one reply.
std::string reply_message(const app::Json& id, const app::CommandReply& reply);

#ifdef _WIN32
// Replies waiting for the window's thread: pushed from any thread, taken on the window's thread
// when the window receives wake_message.
class ReplyQueue {
  public:
    ReplyQueue(HWND window, UINT wake_message) : window_(window), wake_message_(wake_message) {}
    void push(PendingReply pending);
    std::deque<PendingReply> take();
    // The window is gone: what arrives later is dropped.
    void detach();

  private:
    std::mutex mutex_;
    HWND window_;
    UINT wake_message_;
    std::deque<PendingReply> items_;
};

inline constexpr const char* dropped_reply_text = "The call ended without a reply";

// Carries one call's reply to the window's thread through the queue.
class WebViewReplySink final : public app::ReplySink {
  public:
    WebViewReplySink(std::shared_ptr<ReplyQueue> queue, const std::shared_ptr<PageState>& page,
                     app::Json id);
    ~WebViewReplySink() override;
    void deliver(app::CommandReply reply) override;

  private:
    std::shared_ptr<ReplyQueue> queue_;
    std::weak_ptr<PageState> page_;
    std::uint64_t generation_ = 0;
    app::Json id_;
    bool answered_ = false;
};
#endif

}  // namespace qv::shell::win32
