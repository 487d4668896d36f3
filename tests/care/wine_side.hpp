#pragma once

// Windows tests under Wine only: what the Linux side of the process can do that Wine neither
// sees nor stops, for what no Windows call can arrange here (a folder swapped for a link from
// outside, a drive letter mapped to a test folder).

#include <windows.h>

#include <filesystem>
#include <string>

namespace qv::testing {

using UnixNameCall = char*(CDECL*)(LPCWSTR);

inline UnixNameCall unix_name_call() {
    return reinterpret_cast<UnixNameCall>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

inline std::string unix_name(const std::filesystem::path& p) {
    char* name = unix_name_call()(p.c_str());
    std::string out = name == nullptr ? std::string() : name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// The Linux calls, made straight to the kernel so that Wine neither sees nor stops them.
inline long linux_call(long number, const char* a, const char* b = nullptr) {
    long answer = 0;
    asm volatile("syscall" : "=a"(answer) : "a"(number), "D"(a), "S"(b) : "rcx", "r11", "memory");
    return answer;
}
inline constexpr long kLinuxRename = 82;
inline constexpr long kLinuxSymlink = 88;
inline constexpr long kLinuxUnlink = 87;

}  // namespace qv::testing
