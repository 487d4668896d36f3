#pragma once

#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace qv::platform {

// The file name under which a Windows command-line tool (ipconfig, netsh, ping, nslookup) is
// looked up. On Windows the name itself; elsewhere "<name>.exe", since the host's own ping and
// nslookup read the Windows arguments differently (Linux ping takes "-w 3000" as a 3000-second
// deadline) and must never be started in their place. Other names stay as they are.
std::string windows_tool_file_name(std::string_view program);

// Hands every run to another launcher under windows_tool_file_name().
class WindowsToolLauncher final : public ProcessLauncher {
  public:
    explicit WindowsToolLauncher(ProcessLauncher& inner) : inner_(inner) {}

    std::expected<ProcessOutput, std::string> run(
        std::string_view program, const std::vector<std::string>& arguments) override {
        return inner_.run(windows_tool_file_name(program), arguments);
    }

  private:
    ProcessLauncher& inner_;
};

// The process-wide launcher of the network commands: the system launcher behind the rule above.
ProcessLauncher& windows_tool_launcher();

// True for the names the rule above applies to.
bool is_windows_tool(std::string_view program);

}  // namespace qv::platform
