/*
 * Builds the script that WebView2 runs in each new document and the JSON text of one reply to a
 * page call. On Windows, it also carries that reply back to the window's thread. A
 * WebViewReplySink holds the page's generation and the calling document's token. Its deliver, or
 * its destructor when nothing was delivered, pushes one PendingReply into the shared ReplyQueue,
 * which posts a wake message to the window for the window's thread to take the batch. The weak
 * PageState pointer and its generation let a sink tell whether its page is gone.
 */
#include "shell/win32/webview_bridge.hpp"

#include <fmt/format.h>

namespace qv::shell::win32 {

// The doubled braces are fmt escapes that become single braces in the JavaScript, and
// records_from_rows_script is inlined as the function the listener applies to raw rows. The token
// is four random 32-bit values, each padded to eight hex digits, so 0xff gives "000000ff" and the
// whole token is 32 characters. Call ids come from ++next, so the first call is 1.
std::string webview_bridge_script(const InvocationKey& key) {
    // Runs before any page script; only the app's own top-level page gets the key. The channel's
    // functions are taken now, so the page cannot swap them later.
    return fmt::format(R"js((function () {{
  "use strict";
  if (window !== window.top || window.location.origin !== "{0}") return;
  var channel = window.chrome && window.chrome.webview;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var listen = channel.addEventListener.bind(channel);
  var key = "{1}";
  var records = {2};
  // This document's own token: an answer meant for the document before a reload carries that
  // one's, and its call ids start at 1 again.
  var random = new Uint32Array(4), page = "";
  window.crypto.getRandomValues(random);
  for (var i = 0; i < random.length; i++) page += ("0000000" + random[i].toString(16)).slice(-8);
  var waiting = new Map();
  var next = 0;
  listen("message", function (event) {{
    var answer = event.data;
    if (answer === null || typeof answer !== "object" || answer.page !== page ||
        !waiting.has(answer.id)) return;
    var settle = waiting.get(answer.id);
    waiting.delete(answer.id);
    if (!answer.ok) return settle.reject(answer.error);
    // The call has left the waiting list: rows that cannot be built back still settle it.
    try {{
      settle.resolve(answer.rows !== undefined ? records(answer.rows) : answer.value);
    }} catch (error) {{
      settle.reject(error);
    }}
  }});
  var ipc = Object.freeze({{
    invoke: function (cmd, args) {{
      return new Promise(function (resolve, reject) {{
        var id = ++next;
        waiting.set(id, {{ resolve: resolve, reject: reject }});
        post({{ id: id, page: page, cmd: cmd, key: key, args: args === undefined ? {{}} : args }});
      }});
    }}
  }});
  Object.defineProperty(window, "__QUORVANEL_IPC__", {{
    value: ipc, writable: false, configurable: false, enumerable: false
  }});
}})();
)js",
                       app_origin, key.text(), records_from_rows_script);
}

// The rows branch splices reply.rows in unparsed, so that text must already be valid JSON. Every
// other reply is built as a Json object.
std::string reply_message(const app::Json& id, const app::CommandReply& reply,
                          const std::string& token) {
    // With the replace handler, dump puts a replacement character in place of invalid UTF-8
    // instead of throwing, and indent -1 keeps the output on one line.
    constexpr auto replace = app::Json::error_handler_t::replace;
    if (reply.ok && reply.rows) {
        // Rows go in as they are, under a key of their own: the bridge builds the records back.
        std::string page;
        // The token goes through Json so it arrives quoted and escaped: token abc yields
        // ,"page":"abc".
        if (!token.empty()) page = R"(,"page":)" + app::Json(token).dump(-1, ' ', false, replace);
        return R"({"id":)" + id.dump(-1, ' ', false, replace) + page + R"(,"ok":true,"rows":)" +
               *reply.rows + "}";
    }
    app::Json message = app::Json::object();
    message["id"] = id;
    if (!token.empty()) message["page"] = token;
    message["ok"] = reply.ok;
    if (reply.ok) {
        message["value"] = reply.value;
    } else {
        // The page rejects with the error text itself, not an object.
        message["error"] = reply.error_text();
    }
    return message.dump(-1, ' ', false, replace);
}

#ifdef _WIN32
// Once the window is detached, replies are dropped here and nothing is posted.
void ReplyQueue::push(PendingReply pending) {
    std::lock_guard lock(mutex_);
    if (window_ == nullptr) return;
    items_.push_back(std::move(pending));
    // One wake-up per batch keeps the window's message queue short under many replies.
    if (items_.size() == 1) PostMessageW(window_, wake_message_, 0, 0);
}

// Swapping in an empty deque under the lock means the next push finds size 1 and posts a fresh
// wake message. For example, three pushes before a take cost one PostMessageW.
std::deque<PendingReply> ReplyQueue::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
}

// Clearing here discards replies that are queued but not yet taken.
void ReplyQueue::detach() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    items_.clear();
}

// try_emplace inserts only for an unseen token, so a token keeps the generation current at its
// first lookup.
std::uint64_t PageState::document_of(const std::string& token) {
    return documents_.try_emplace(token, generation.load()).first->second;
}

// Takes the page's generation at construction (0 without a page) and an empty token.
WebViewReplySink::WebViewReplySink(std::shared_ptr<ReplyQueue> queue,
                                   const std::shared_ptr<PageState>& page, app::Json id)
    : WebViewReplySink(std::move(queue), page, page ? page->generation.load() : 0, std::move(id),
                       std::string()) {}

WebViewReplySink::WebViewReplySink(std::shared_ptr<ReplyQueue> queue,
                                   const std::shared_ptr<PageState>& page,
                                   std::uint64_t generation, app::Json id, std::string token)
    : queue_(std::move(queue)),
      page_(page),
      generation_(generation),
      id_(std::move(id)),
      token_(std::move(token)) {}

bool WebViewReplySink::page_gone() const {
    return page_gone_check()();
}

// The lambda copies the weak pointer and generation, so it can run after the sink is destroyed. It
// reports the page gone when the PageState has expired or its generation has moved on.
std::function<bool()> WebViewReplySink::page_gone_check() const {
    return [page = page_, generation = generation_] {
        auto state = page.lock();
        return !state || state->generation != generation;
    };
}

// The only path that can make deliver run without a caller.
WebViewReplySink::~WebViewReplySink() {
    // Dropped unanswered: the page's promise would wait for ever, so say the call failed.
    if (!answered_) deliver(app::CommandReply::failure(dropped_reply_text));
}

// answered_ makes delivery happen once, which matters because id_ and token_ are moved out on the
// first call.
void WebViewReplySink::deliver(app::CommandReply reply) {
    if (answered_) return;
    answered_ = true;
    queue_->push(
        PendingReply{page_, generation_, std::move(id_), std::move(reply), std::move(token_)});
}
#endif

}  // namespace qv::shell::win32
