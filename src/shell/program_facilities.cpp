#include "shell/program_facilities.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "shell/single_instance.hpp"
#include "shell/update/platform.hpp"

namespace qv::shell {
namespace {

// The program keeps no log of its own: the hand-overs it received are written down only when
// QV_HANDOVER_LOG names a file, for tests and trials of the second start. One line each, what
// became of it and the start's arguments.
void log_handover(std::string_view outcome, const std::vector<std::string>& args) {
    const char* path = std::getenv("QV_HANDOVER_LOG");
    if (path == nullptr || path[0] == '\0') return;
    std::string line(outcome);
    for (const auto& arg : args) line += " " + arg;
    std::ofstream(path, std::ios::app | std::ios::binary) << line << '\n';
}

class SingleInstanceFacility final : public Facility {
  public:
    explicit SingleInstanceFacility(SecondInstanceHandler handler) : handler_(std::move(handler)) {}
    std::string_view name() const override { return "single-instance"; }

    std::expected<SetupOutcome, std::string> setup(SetupContext& context) override {
        AppHandle* app = &context.app;
        guard_ = std::make_unique<SingleInstance>(
            context.identifier,
            [app, handler = handler_](std::vector<std::string> args, std::string cwd,
                                      const HandoverAnswer& answer) {
                // This copy is closing: the start must run on its own.
                if (!app->accepts_handover()) {
                    log_handover("refused", args);
                    return false;
                }
                if (!answer()) {
                    log_handover("gone", args);
                    return true;
                }
                log_handover("taken", args);
                handler(*app, std::move(args), std::move(cwd));
                return true;
            });
        switch (guard_->role()) {
            case InstanceRole::handed_over:
                return SetupOutcome::end_process;
            case InstanceRole::not_answering:
                // Never a second copy beside one that may still hold the user's work.
                return std::unexpected(std::string(not_answering_text));
            case InstanceRole::too_long:
                // Sent anyway, it would be answered unread and the start lost without a word.
                return std::unexpected(std::string(too_long_text));
            default:
                return SetupOutcome::carry_on;
        }
    }
    void on_exit() override {
        if (guard_) guard_->on_exit();
    }

  private:
    SecondInstanceHandler handler_;
    std::unique_ptr<SingleInstance> guard_;
};

std::atomic<bool> restart_flag{false};

// Exit and restart. Both end the application the way closing its window does, so the page's
// storage is written and the single-instance guard is released before a new copy starts.
class ProcessFacility final : public Facility {
  public:
    std::string_view name() const override { return "process"; }
    std::expected<SetupOutcome, std::string> setup(SetupContext& context) override {
        update::running_program();  // found now, before an update can replace the file
        AppHandle* app = &context.app;
        context.operations.add(
            "plugin:process|exit", [app](const app::Json& args, app::ReplyHandle reply) {
                int code = 0;
                if (args.is_object() && args.contains("code") && args["code"].is_number_integer())
                    code = args["code"].get<int>();
                std::move(reply).send(app::CommandReply::success(nullptr));
                app->request_exit(code);
            });
        context.operations.add("plugin:process|restart",
                               [app](const app::Json&, app::ReplyHandle reply) {
                                   restart_flag.store(true);
                                   std::move(reply).send(app::CommandReply::success(nullptr));
                                   app->request_exit(0);
                               });
        return SetupOutcome::carry_on;
    }
};

}  // namespace

std::unique_ptr<Facility> single_instance_facility(SecondInstanceHandler on_second_instance) {
    return std::make_unique<SingleInstanceFacility>(std::move(on_second_instance));
}

std::unique_ptr<Facility> process_facility() {
    return std::make_unique<ProcessFacility>();
}

bool restart_requested() {
    return restart_flag.load();
}

}  // namespace qv::shell
