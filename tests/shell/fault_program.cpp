// The program with one part changed, to check it from outside: a start-up step made to fail,
// a command "echo_later" answered from a thread of its own after args.ms milliseconds, a command
// "never_ends" whose work on the blocking pool never ends, a command "fail_unreadable" that fails
// with a text that is not valid UTF-8, or the next patch version built in
// (the newer copy an update test installs).
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/command_task.hpp"
#include "app/dispatch.hpp"

#include "shell/product_parts.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}
#endif

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return qv::shell::program_entry([&] {
        auto parts = qv::shell::product_program_parts();
#if defined(QV_FAULT_CONTEXT)
        parts.create_context =
            [](qv::config::AssetStore) -> std::expected<qv::config::AppContext, std::string> {
            return std::unexpected(std::string("forced context failure"));
        };
#elif defined(QV_FAULT_HOOK)
        parts.setup_hook = [](qv::shell::AppHandle& app) -> std::expected<void, std::string> {
            if (app.get_window("main") == nullptr)
                return std::unexpected(std::string("no window main"));
            return std::unexpected(std::string("forced hook failure"));
        };
#elif defined(QV_WORKER_REPLIES)
        parts.command_handler = [](qv::app::CommandCall& call) {
            static const qv::app::CommandTable stuck(
                {qv::app::command_row("never_ends", qv::app::keys(), [] {
                    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
                })});
            if (stuck.dispatch(call, qv::app::Runtime::global())) return true;
            if (call.name == "fail_unreadable") {
                // A failure whose text is not valid UTF-8, as a tool's own output can be.
                std::move(call.reply)
                    .send(qv::app::CommandReply::failure(std::string("broken \xff\xfe text")));
                return true;
            }
            if (call.name != "echo_later") return qv::app::dispatch_command_entry(call);
            std::thread([call = std::move(call)]() mutable {
                const auto& args = std::get<qv::app::Json>(call.args);
                std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
                std::move(call.reply).send(qv::app::CommandReply::success(args));
            }).detach();
            return true;
        };
#elif defined(QV_NEXT_VERSION)
        parts.create_context = [](qv::config::AssetStore assets) {
            auto context = qv::config::run_context_creation(std::move(assets));
            if (context) {
                ++context->package.version.patch;
                context->config.identity.version = context->package.version.to_string();
            }
            return context;
        };
#endif
        return qv::shell::run_program(parts, args);
    });
}
