/*
 * Reads this process's environment through getenv and gives a value only when its bytes are valid
 * UTF-8; a folder variable is taken as it stands, with none of the Windows trimming.
 */
#include "platform/env.hpp"

#include <cstdlib>

#include "platform/text.hpp"

namespace qv::platform {
namespace {

class PosixEnvironment final : public Environment {
  public:
    std::optional<std::string> text(std::string_view name) const override {
        // getenv needs a NUL-terminated name, hence the copy.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        std::string bytes(value);
        // Valid UTF-8 is exactly the text that lossy decoding leaves unchanged.
        if (text::utf8_lossy(bytes) != bytes) return std::nullopt;
        return bytes;
    }
};

}  // namespace

std::optional<std::string> environment_folder(const Environment& env, std::string_view name) {
    return env.text(name);
}

const Environment& system_environment() {
    static const PosixEnvironment env;
    return env;
}

}  // namespace qv::platform
