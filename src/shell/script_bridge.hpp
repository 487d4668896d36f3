#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/command_call.hpp"
#include "config/permissions.hpp"
#include "shell/shell_operations.hpp"

namespace qv::shell {

// The app's own origin, the same in every run and version: on Linux a custom scheme with a
// fixed host; WebView2 has the app's pages on a plain-http name under .localhost, which never
// reaches the network since the shell answers every request of it.
#ifdef _WIN32
inline constexpr std::string_view app_scheme = "http";
inline constexpr std::string_view app_origin = "http://quorvanel.localhost";
#else
inline constexpr std::string_view app_scheme = "quorvanel";
inline constexpr std::string_view app_origin = "quorvanel://localhost";
#endif

// True when uri lies in the app's own origin (scheme and host, no port, no user info).
bool is_app_origin(std::string_view uri);

// The random key of one run; only the app's own page receives it, at document start.
class InvocationKey {
  public:
    static InvocationKey generate();
    explicit InvocationKey(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    // Compares in time independent of where the texts differ.
    bool matches(std::string_view candidate) const;

  private:
    std::string text_;
};

// The script injected at document start into the app page's main frame: defines the frozen
// window.__QUORVANEL_IPC__ whose invoke() posts {cmd, key, args} to the "quorvanel" handler.
std::string bridge_script(const InvocationKey& key);

inline constexpr std::string_view bridge_handler_name = "quorvanel";

// Both platforms' bridge scripts: a JavaScript function that builds the records back from a
// reply sent as rows (app::records_from_rows), each record's keys in the order of the first
// row. Literals, not the Array or Object globals, which the page could have replaced.
inline constexpr std::string_view records_from_rows_script = R"js(function (rows) {
    var keys = rows[0], count = keys.length, list = [];
    for (var i = 1; i < rows.length; i++) {
      var row = rows[i], record = {};
      for (var k = 0; k < count; k++) record[keys[k]] = row[k];
      list[i - 1] = record;
    }
    return list;
  })js";

// The shell's own operations are named "plugin:<module>|<operation>".
inline constexpr std::string_view shell_operation_prefix = "plugin:";
// The shell's internal delivery of a channel's messages (download progress): no permission
// guards it, since it only hands the page what the page's own call asked for.
inline constexpr std::string_view channel_fetch_operation = "plugin:channel|fetch";

// A number for each new document of any window, never the same twice in a run: a call's reply
// and its update channel belong to the document that made the call.
std::uint64_t next_page_number();

// Takes a call that is not the shell's own; false when no command has that name, and then
// the call (with its reply handle) is left to the caller.
using CommandHandler = std::function<bool(app::CommandCall& call)>;

// Checks and routes each message that the page posts to the bridge. Runs on the main thread.
class ScriptBridge {
  public:
    // page_origin: the origin of the window's page (a development build's server, or the app's).
    ScriptBridge(InvocationKey key, const ShellOperations& operations,
                 const config::PermissionTable& permissions, std::string window_label,
                 CommandHandler commands, std::string page_origin = std::string(app_origin))
        : key_(std::move(key)),
          operations_(operations),
          permissions_(permissions),
          window_label_(std::move(window_label)),
          commands_(std::move(commands)),
          page_origin_(std::move(page_origin)) {}

    const InvocationKey& key() const { return key_; }

    // message: the posted value as JSON, its name and arguments moved into the call;
    // page_uri: the address of the calling view's page. Answers through reply exactly once, now
    // or later.
    void receive(app::Json message, std::string_view page_uri, app::ReplyHandle reply);

  private:
    InvocationKey key_;
    const ShellOperations& operations_;
    const config::PermissionTable& permissions_;
    std::string window_label_;
    CommandHandler commands_;
    std::string page_origin_;
};

}  // namespace qv::shell
