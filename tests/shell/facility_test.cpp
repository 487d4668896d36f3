/*
 * Checks that FacilityList sets up facilities in the order they were added, passing each the same
 * SetupContext. setup_all stops at the first error or end_process outcome and returns it. exit_all
 * afterwards calls on_exit only for the facilities whose setup succeeded.
 */
#include "shell/facility.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::shell {
namespace {

// An AppHandle with no windows and no icon, enough to build a SetupContext for these tests.
class NoWindows final : public AppHandle {
  public:
    Window* get_window(std::string_view) override { return nullptr; }
    std::optional<WindowIcon> default_window_icon() const override { return std::nullopt; }
};

// Logs setup, with the identifier it was given, and exit under its own name, and returns the
// outcome fixed at construction.
class Recording final : public Facility {
  public:
    Recording(std::string name, std::vector<std::string>& log,
              std::expected<SetupOutcome, std::string> outcome = SetupOutcome::carry_on)
        : name_(std::move(name)), log_(log), outcome_(std::move(outcome)) {}
    std::string_view name() const override { return name_; }
    std::expected<SetupOutcome, std::string> setup(SetupContext& context) override {
        log_.push_back("setup " + name_ + " " + std::string(context.identifier));
        return outcome_;
    }
    void on_exit() override { log_.push_back("exit " + name_); }

  private:
    std::string name_;
    // Refers to the fixture's log, which outlives every list built inside a test body.
    std::vector<std::string>& log_;
    std::expected<SetupOutcome, std::string> outcome_;
};

struct FacilityListTest : ::testing::Test {
    std::expected<SetupOutcome, std::string> setup(FacilityList& list) {
        // A fresh context is built for each setup_all call from fixture members, so all facilities
        // in a list see the same app, identifier and operations.
        SetupContext context{app, "com.quorvanel.desktop", operations};
        return list.setup_all(context);
    }
    NoWindows app;
    ShellOperations operations;
    std::vector<std::string> log;
};

TEST_F(FacilityListTest, SetsUpInRegistrationOrderAndExitsThoseSetUp) {
    FacilityList list;
    for (auto name : {"single-instance", "process", "updater"})
        list.add(std::make_unique<Recording>(name, log));
    ASSERT_EQ(setup(list), SetupOutcome::carry_on);
    list.exit_all();
    list.exit_all();  // the exit event is delivered once
    EXPECT_EQ(log, (std::vector<std::string>{
                       "setup single-instance com.quorvanel.desktop",
                       "setup process com.quorvanel.desktop", "setup updater com.quorvanel.desktop",
                       "exit single-instance", "exit process", "exit updater"}));
}

TEST_F(FacilityListTest, TheFirstFailureOrHandOverStopsTheRest) {
    FacilityList failing;
    failing.add(std::make_unique<Recording>("a", log));
    failing.add(std::make_unique<Recording>("b", log, std::unexpected(std::string("no lock"))));
    failing.add(std::make_unique<Recording>("c", log));
    EXPECT_EQ(setup(failing), std::unexpected(std::string("no lock")));
    // Only "a" is exited: "b" failed its setup and "c" never ran, so neither gets on_exit.
    failing.exit_all();
    EXPECT_EQ(log, (std::vector<std::string>{"setup a com.quorvanel.desktop",
                                             "setup b com.quorvanel.desktop", "exit a"}));

    log.clear();
    FacilityList handing_over;
    handing_over.add(std::make_unique<Recording>("a", log, SetupOutcome::end_process));
    handing_over.add(std::make_unique<Recording>("b", log));
    // end_process comes back as a value, not an error, yet it still keeps "b" from being set up.
    EXPECT_EQ(setup(handing_over), SetupOutcome::end_process);
    EXPECT_EQ(log, (std::vector<std::string>{"setup a com.quorvanel.desktop"}));
}

}  // namespace
}  // namespace qv::shell
