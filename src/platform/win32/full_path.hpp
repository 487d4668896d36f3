#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace qv::platform::win32 {

// The path as the Win32 path rules make it whole (GetFullPathNameW); none when they refuse it.
inline std::optional<std::wstring> full_path_name(const std::wstring& path) {
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return std::nullopt;
    std::wstring full(needed, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (written == 0 || written >= needed) return std::nullopt;
    full.resize(written);
    return full;
}

}  // namespace qv::platform::win32
