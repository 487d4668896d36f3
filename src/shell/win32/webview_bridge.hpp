#pragma once

// The script and the reply's message are plain text and build on Linux too, where the bridge
// script's tests run it in JavaScriptCore; the queue and its sink are the window's.
#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/command_call.hpp"
#include "shell/script_bridge.hpp"

namespace qv::shell::win32 {

// The script added to every new document: in the app's own top-level page it defines the same
// frozen window.__QUORVANEL_IPC__ as on Linux, over WebView2's message channel. Each call posts
// {id, page, cmd, key, args}, page being a random token of the document; the shell answers
// {id, page, ok, value} or {id, page, ok: false, error}, and the bridge takes only answers
// carrying its own document's token.
std::string webview_bridge_script(const InvocationKey& key);

// The page a call came from. A new document gets a new generation (its page number) at
// ContentLoading, where it begins, and a closed window drops the page, so a late reply for a
// page that is gone is dropped. The generation is read from any thread.
struct PageState {
    std::atomic<std::uint64_t> generation = 0;
    // The generation of the document whose bridge sent token. Until the new document begins the
    // old one can still post, and its calls are its own; a token first seen after that belongs
    // to the new one, and a token keeps the generation it was first seen with. Window's thread
    // only.
    std::uint64_t document_of(const std::string& token);

  private:
    std::map<std::string, std::uint64_t> documents_;
};

struct PendingReply {
    std::weak_ptr<PageState> page;
    std::uint64_t generation = 0;
    app::Json id;
    app::CommandReply reply;
    std::string token;
};

// The message the page's bridge receives for one reply; token is the calling document's.
std::string reply_message(const app::Json& id, const app::CommandReply& reply,
                          const std::string& token = {});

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
    // A call of the page's current document.
    WebViewReplySink(std::shared_ptr<ReplyQueue> queue, const std::shared_ptr<PageState>& page,
                     app::Json id);
    // A call of the document of that generation, whose bridge sent token.
    WebViewReplySink(std::shared_ptr<ReplyQueue> queue, const std::shared_ptr<PageState>& page,
                     std::uint64_t generation, app::Json id, std::string token);
    ~WebViewReplySink() override;
    void deliver(app::CommandReply reply) override;
    std::uint64_t page() const override { return generation_; }
    bool page_gone() const override;
    std::function<bool()> page_gone_check() const override;

  private:
    std::shared_ptr<ReplyQueue> queue_;
    std::weak_ptr<PageState> page_;
    std::uint64_t generation_ = 0;
    app::Json id_;
    std::string token_;
    bool answered_ = false;
};
#endif

}  // namespace qv::shell::win32
