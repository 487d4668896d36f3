#include "shell/program_facilities.hpp"

#include "shell/single_instance.hpp"

namespace qv::shell {
namespace {

class SingleInstanceFacility final : public Facility {
  public:
    explicit SingleInstanceFacility(SecondInstanceHandler handler) : handler_(std::move(handler)) {}
    std::string_view name() const override { return "single-instance"; }

    std::expected<SetupOutcome, std::string> setup(SetupContext& context) override {
        AppHandle* app = &context.app;
        guard_ = std::make_unique<SingleInstance>(
            context.identifier,
            [app, handler = handler_](std::vector<std::string> args, std::string cwd) {
                handler(*app, std::move(args), std::move(cwd));
            });
        return guard_->role() == InstanceRole::handed_over ? SetupOutcome::end_process
                                                           : SetupOutcome::carry_on;
    }
    void on_exit() override {
        if (guard_) guard_->on_exit();
    }

  private:
    SecondInstanceHandler handler_;
    std::unique_ptr<SingleInstance> guard_;
};

// Placeholders that keep the registration order; their operations arrive with their own work.
class NamedFacility final : public Facility {
  public:
    explicit NamedFacility(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }
    std::expected<SetupOutcome, std::string> setup(SetupContext&) override {
        return SetupOutcome::carry_on;
    }

  private:
    std::string_view name_;
};

}  // namespace

std::unique_ptr<Facility> single_instance_facility(SecondInstanceHandler on_second_instance) {
    return std::make_unique<SingleInstanceFacility>(std::move(on_second_instance));
}

std::unique_ptr<Facility> process_facility() {
    return std::make_unique<NamedFacility>("process");
}

std::unique_ptr<Facility> update_facility() {
    return std::make_unique<NamedFacility>("updater");
}

}  // namespace qv::shell
