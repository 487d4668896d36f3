#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace qv::fake_tool {

// An in-process launcher for command tests that need no real process: it answers from a list
// of canned runs and records every call. A run that matches no entry is "program not found".
class FakeLauncher final : public platform::ProcessLauncher {
  public:
    struct Entry {
        std::string program;
        // Chosen only when an argument contains this text; empty matches any arguments.
        std::string when_argument_contains;
        std::expected<platform::ProcessOutput, std::string> result;
    };
    struct Call {
        std::string program;
        std::vector<std::string> arguments;
    };

    FakeLauncher() = default;
    explicit FakeLauncher(std::vector<Entry> entries) : entries_(std::move(entries)) {}

    std::expected<platform::ProcessOutput, std::string> run(
        std::string_view program, const std::vector<std::string>& arguments) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::string(program), arguments});
        for (const auto& entry : entries_) {
            if (entry.program == program && matches(entry.when_argument_contains, arguments))
                return entry.result;
        }
        return std::unexpected(std::string("program not found"));
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    static bool matches(const std::string& needle, const std::vector<std::string>& arguments) {
        if (needle.empty()) return true;
        for (const auto& argument : arguments) {
            if (argument.find(needle) != std::string::npos) return true;
        }
        return false;
    }

    std::vector<Entry> entries_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace qv::fake_tool
