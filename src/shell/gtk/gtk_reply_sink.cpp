#include "shell/gtk/gtk_reply_sink.hpp"

#include <string>

namespace qv::shell::gtk {
namespace {

// The reply as the page gets it, written on the thread that sends it.
struct PendingReply {
    std::weak_ptr<PageState> page;
    std::uint64_t generation;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    bool ok;
    bool rows;         // text is a list of records as rows
    std::string text;  // the success value's JSON text, or the error text
};

gboolean answer_on_main_thread(gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    auto page = pending->page.lock();
    if (page && page->generation == pending->generation) {
        if (pending->ok) {
            // Sent as JSON text, parsed by the page's bridge: WebKit's passing of an object
            // value does not keep the order of its keys. Given with its length, the text is
            // taken in one pass; from a C string JavaScriptCore first widens it to UTF-16,
            // which for a folder of 100,000 entries costs twice the time.
            auto* text = new std::string(std::move(pending->text));
            GBytes* bytes = g_bytes_new_with_free_func(
                text->data(), text->size(),
                [](gpointer owned) { delete static_cast<std::string*>(owned); }, text);
            JSCValue* value = jsc_value_new_string_from_bytes(pending->context, bytes);
            g_bytes_unref(bytes);
            if (pending->rows) {
                // Rows go in a one-element array, which tells the bridge to build the records.
                JSCValue* array =
                    jsc_value_new_array(pending->context, JSC_TYPE_VALUE, value, G_TYPE_NONE);
                g_object_unref(value);
                value = array;
            }
            webkit_script_message_reply_return_value(pending->reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(pending->reply, pending->text.c_str());
        }
    }
    return G_SOURCE_REMOVE;
}

void release_pending(gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
}

}  // namespace

GtkReplySink::GtkReplySink(std::weak_ptr<PageState> page, WebKitScriptMessageReply* reply,
                           JSCContext* context)
    : page_(std::move(page)),
      generation_(0),
      reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {
    if (auto state = page_.lock()) generation_ = state->generation;
}

bool GtkReplySink::page_gone() const {
    return page_gone_check()();
}

std::function<bool()> GtkReplySink::page_gone_check() const {
    return [page = page_, generation = generation_] {
        auto state = page.lock();
        return !state || state->generation != generation;
    };
}

GtkReplySink::~GtkReplySink() {
    // Dropped unanswered: WebKit would resolve the promise with undefined, so say it failed.
    if (reply_ != nullptr) {
        auto* pending = new PendingReply{page_, generation_,       reply_, context_, false,
                                         false, dropped_reply_text};
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, answer_on_main_thread, pending,
                                   release_pending);
    }
}

void GtkReplySink::deliver(app::CommandReply reply) {
    if (reply_ == nullptr) return;
    // Written here, on the sender's thread, so the main thread only hands the text to WebKit.
    // Rows are moved, not copied: they can be megabytes.
    const bool rows = reply.ok && reply.rows;
    std::string text = !reply.ok ? reply.error_text()
                       : rows    ? std::move(*reply.rows)
                                 : reply.json_text();
    if (!reply.ok) {
        // WebKit takes an error text only as valid UTF-8; one bad byte (a tool's own output)
        // would lose the whole text, so bad bytes become replacement characters.
        gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        text = valid;
        g_free(valid);
    }
    auto* pending =
        new PendingReply{page_, generation_, reply_, context_, reply.ok, rows, std::move(text)};
    reply_ = nullptr;
    context_ = nullptr;
    // From the main thread this answers at once; from a worker it queues on the main loop.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, answer_on_main_thread, pending,
                               release_pending);
}

}  // namespace qv::shell::gtk
