#include "platform/env.hpp"

#include <windows.h>

#include "platform/text.hpp"

namespace qv::platform {
namespace {

bool has_unpaired_surrogate(std::wstring_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const wchar_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return true;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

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
        if (has_unpaired_surrogate(value)) return std::nullopt;
        return text::narrow(value);
    }
};

}  // namespace

const Environment& system_environment() {
    static const Win32Environment env;
    return env;
}

}  // namespace qv::platform
