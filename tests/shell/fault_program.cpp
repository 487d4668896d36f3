// The program with one start-up step made to fail, to check its way out from outside.
#include <string>
#include <vector>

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
#endif
        return qv::shell::run_program(parts, args);
    });
}
