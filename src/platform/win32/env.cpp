#include "platform/env.hpp"

#include <windows.h>

#include "platform/text.hpp"
#include "platform/win32/full_path.hpp"

namespace qv::platform {
namespace {

class Win32Environment final : public Environment {
  public:
    std::optional<std::string> text(std::string_view name) const override {
        const std::wstring wide_name = text::widen(name);
        std::wstring value;
        // The value may change between asking for its length and reading it: ask again.
        for (;;) {
            SetLastError(ERROR_SUCCESS);
            const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
            if (needed == 0) {
                // An empty value is set; a missing one reports ERROR_ENVVAR_NOT_FOUND.
                if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
                return std::string();
            }
            value.assign(needed, L'\0');
            const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
            if (written < needed) {
                value.resize(written);
                break;
            }
        }
        if (text::has_unpaired_surrogate(value)) return std::nullopt;
        return text::narrow(value);
    }
};

}  // namespace

std::optional<std::string> environment_folder(const Environment& env, std::string_view name) {
    auto value = env.text(name);
    if (!value || value->empty() || value->find('\0') != std::string::npos) return value;
    const std::wstring wide = text::widen(*value);
    // A "\\?\" or "\\.\" path is taken literally, as every other program takes it: ".." in
    // it is a name, not a step up.
    if (wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) return value;
    // Only a whole path is normalised; a relative one would depend on the current folder.
    const bool whole =
        (wide.size() >= 3 && wide[1] == L':' && (wide[2] == L'\\' || wide[2] == L'/')) ||
        (wide.size() >= 2 && (wide[0] == L'\\' || wide[0] == L'/') &&
         (wide[1] == L'\\' || wide[1] == L'/'));
    if (!whole) return value;
    const auto full = win32::full_path_name(wide);
    return full ? text::narrow(*full) : value;
}

const Environment& system_environment() {
    static const Win32Environment env;
    return env;
}

}  // namespace qv::platform
