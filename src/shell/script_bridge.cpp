/*
 * Checks each message the page posts to the bridge and routes it, and produces the per-run key and
 * the script that carries that key into the page. bridge_script embeds the key from
 * InvocationKey::generate, so each call the script makes carries it; ScriptBridge::receive refuses
 * a call without a matching key or from another origin. It then sends names with the shell prefix
 * to the shell's operations after a permission check, and all others to the command handler. Every
 * path answers through the reply handle.
 */
#include "shell/script_bridge.hpp"

#include "app/dispatch.hpp"
#include "shell/page_source.hpp"

#include <fmt/format.h>

#include <atomic>
#include <random>

namespace qv::shell {

bool is_app_origin(std::string_view uri) {
    return is_in_origin(uri, app_origin);
}

// fetch_add returns the value before the increment, so the first call yields 1 and each call gets
// a distinct number, even across threads.
std::uint64_t next_page_number() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

InvocationKey InvocationKey::generate() {
    std::random_device source;
    std::string text;
    text.reserve(64);
    // Eight draws, each printed as at least eight zero-padded hex digits (a draw of 0x1a gives
    // 0000001a); with a 32-bit unsigned int the key is 64 characters.
    for (int i = 0; i < 8; ++i) text += fmt::format("{:08x}", source());
    return InvocationKey(std::move(text));
}

// An empty key refuses every candidate, an empty one included.
bool InvocationKey::matches(std::string_view candidate) const {
    // The length is no secret (always 64); only the bytes are compared in constant time.
    if (text_.empty() || candidate.size() != text_.size()) return false;
    // Every byte pair is XORed and ORed into diff with no early exit, so diff stays 0 only when
    // all bytes agree.
    unsigned diff = 0;
    for (std::size_t i = 0; i < candidate.size(); ++i)
        diff |= static_cast<unsigned char>(candidate[i]) ^ static_cast<unsigned char>(text_[i]);
    return diff == 0;
}

// In the format text, {0}, {1} and {2} take the handler name, the key and the records function;
// doubled braces come out as single braces of the script.
std::string bridge_script(const InvocationKey& key) {
    // The handler, its postMessage and the functions below are taken before any page script
    // runs, so the page cannot swap them; the key stays in this closure. A value arrives as
    // JSON text (its keys in order), or a list of records as rows inside a one-element array;
    // WebKit rejects with an Error object, the page expects the text.
    return fmt::format(R"js((function () {{
  "use strict";
  var handler = window.webkit.messageHandlers.{0};
  var post = handler.postMessage.bind(handler);
  var key = "{1}";
  var parse = JSON.parse;
  var later = window.setTimeout.bind(window);
  var nextFrame = window.requestAnimationFrame.bind(window);
  var Pending = Promise;
  var records = {2};
  // Taking the message in has kept the page from drawing: the next frame is drawn first, then
  // the work runs in a task of its own. A hidden window draws no frames, so a timer stands in.
  function afterNextFrame(work) {{
    var started = false;
    function start() {{
      if (started) return;
      started = true;
      work();
    }}
    nextFrame(function () {{ later(start, 0); }});
    later(start, 100);
  }}
  // Replies settle in the order they arrive: one whose records wait for a frame holds back
  // those that came after it. Linked entries, not an Array, whose methods the page could swap.
  var first = null, last = null;
  function inTurn() {{
    var entry = {{ next: null, settle: null }};
    if (last === null) first = entry; else last.next = entry;
    last = entry;
    return function (settle) {{
      entry.settle = settle;
      while (first !== null && first.settle !== null) {{
        var ready = first;
        first = ready.next;
        if (first === null) last = null;
        ready.settle();
      }}
    }};
  }}
  function outcome(build, resolve, reject) {{
    try {{
      var value = build();
      return function () {{ resolve(value); }};
    }} catch (error) {{
      return function () {{ reject(error); }};
    }}
  }}
  // A list of records is large (a folder of 100,000 entries, a tenth of a second to parse).
  function receive(reply, resolve, reject) {{
    var ready = inTurn();
    if (typeof reply === "string") {{
      ready(outcome(function () {{ return parse(reply); }}, resolve, reject));
      return;
    }}
    afterNextFrame(function () {{
      ready(outcome(function () {{ return records(parse(reply[0])); }}, resolve, reject));
    }});
  }}
  var ipc = Object.freeze({{
    invoke: function (cmd, args) {{
      var sent = post({{ cmd: cmd, key: key, args: args === undefined ? {{}} : args }});
      return new Pending(function (resolve, reject) {{
        sent.then(function (reply) {{ receive(reply, resolve, reject); }}, function (error) {{
          inTurn()(function () {{ reject(error instanceof Error ? error.message : error); }});
        }});
      }});
    }}
  }});
  Object.defineProperty(window, "__QUORVANEL_IPC__", {{
    value: ipc, writable: false, configurable: false, enumerable: false
  }});
}})();
)js",
                       bridge_handler_name, key.text(), records_from_rows_script);
}

void ScriptBridge::receive(app::Json message, std::string_view page_uri, app::ReplyHandle reply) {
    // A message that is not an object gets end() and is refused like one with no key; the key is
    // checked before the origin and the command.
    auto key = message.is_object() ? message.find("key") : message.end();
    if (key == message.end() || !key->is_string() ||
        !key_.matches(key->get_ref<const std::string&>())) {
        std::move(reply).send(app::CommandReply::failure(
            "Refused: the call does not carry this run's invocation key"));
        return;
    }
    // page_origin_ is the origin given to the constructor, which may be a development server's
    // rather than app_origin.
    if (!is_in_origin(page_uri, page_origin_)) {
        std::move(reply).send(
            app::CommandReply::failure("Refused: the call does not come from the app's own page"));
        return;
    }
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
        std::move(reply).send(app::CommandReply::failure("Refused: the call names no command"));
        return;
    }
    std::string name = std::move(cmd->get_ref<std::string&>());
    auto found_args = message.find("args");
    // A call with no args gets a null Json value rather than being refused.
    app::Json args = found_args == message.end() ? app::Json() : std::move(*found_args);

    // Names of the shell's own form never reach the dispatcher; the window's grant comes first.
    if (name.starts_with(shell_operation_prefix)) {
        // The channel fetch skips the permission table; every other shell name needs a grant for
        // this window's label with config::Origin::local, and a granted name with no registered
        // operation is answered as not found.
        if (name != channel_fetch_operation &&
            !permissions_.allows(name, window_label_, config::Origin::local)) {
            std::move(reply).send(app::CommandReply::failure(config::not_allowed_text(name)));
        } else if (const ShellOperation* operation = operations_.find(name)) {
            (*operation)(args, std::move(reply));
        } else {
            std::move(reply).send(app::CommandReply::failure(app::command_not_found_text(name)));
        }
        return;
    }

    // A handler that does not take the call leaves it untouched, its name included.
    app::CommandCall call{std::move(name), std::move(args), std::move(reply)};
    // An empty handler counts as one that takes nothing; a false return leaves call.reply unsent,
    // so it is answered here exactly once.
    if (commands_ && commands_(call)) return;
    std::move(call.reply).send(app::CommandReply::failure(app::command_not_found_text(call.name)));
}

}  // namespace qv::shell
