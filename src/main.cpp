#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/product_parts.hpp"

#if defined(__SANITIZE_ADDRESS__)
// GTK and WebKit keep caches until the process ends; their leaks are not ours to report.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}
#endif

namespace {

std::vector<std::string> command_line;

void run() {
    const int code = qv::shell::run_program(qv::shell::product_program_parts(), command_line);
    // Ends here without waiting for calls still in flight: their page is gone with the window.
    std::fflush(nullptr);
    std::_Exit(code);
}

void launch() {
    run();
}

}  // namespace

int main(int argc, char** argv) {
    command_line.assign(argv, argv + argc);
    return qv::shell::program_entry([] {
        launch();
        return 0;
    });
}
