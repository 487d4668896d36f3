/*
 * Implements the registry over the Win32 Reg calls, opening keys under the current-user or
 * local-machine hive and reading, writing and enumerating their values. Names arrive as UTF-8 and
 * are widened. A name holding a NUL goes to NtQueryValueKey and NtSetValueKey from ntdll, resolved
 * once, because those take a counted name. Reads whose value can grow meanwhile retry up to four
 * times with a larger buffer. The registry is one process-wide object, and each opened key closes
 * its handle when destroyed.
 */
#include "platform/registry.hpp"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/text.hpp"

namespace qv::platform {
namespace {

OsError os_error(LSTATUS status) {
    return OsError{static_cast<int>(status), describe_os_error(static_cast<int>(status))};
}

// Any hive other than current_user maps to the local machine.
HKEY root_of(Hive hive) {
    return hive == Hive::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// Value names are counted strings, so a name can hold a NUL (a known way to hide a Run entry
// from the registry editor). The Reg calls take a NUL-ended name and would reach the value named
// by its first part, another entry; the native calls take the name with its length.
struct CountedName {
    USHORT length;  // in bytes
    USHORT maximum_length;
    PWSTR buffer;
};
struct PartialValueInformation {
    ULONG title_index;
    ULONG type;
    ULONG data_length;
    UCHAR data[1];
};
// Selects the partial form of the value information, laid out as PartialValueInformation: type and
// data, without the name.
constexpr ULONG kKeyValuePartialInformation = 2;
// Either status means the buffer was too short and the needed size was reported; read_counted
// grows the buffer on both.
constexpr LONG kStatusBufferOverflow = static_cast<LONG>(0x80000005);
constexpr LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023);

using NtQueryValueKeyFn = LONG(NTAPI*)(HANDLE, CountedName*, ULONG, PVOID, ULONG, PULONG);
using NtSetValueKeyFn = LONG(NTAPI*)(HANDLE, CountedName*, ULONG, ULONG, PVOID, ULONG);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(LONG);

struct NativeRegistryCalls {
    NtQueryValueKeyFn query = nullptr;
    NtSetValueKeyFn set = nullptr;
    RtlNtStatusToDosErrorFn to_dos_error = nullptr;
    bool usable() const { return query != nullptr && set != nullptr && to_dos_error != nullptr; }
};

template <typename Fn>
Fn ntdll_entry(const char* name) {
    // ntdll is mapped into every Win32 process, so no load is needed; a null module or a missing
    // export yields a null pointer.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr
               ? nullptr
               : reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

const NativeRegistryCalls& native_calls() {
    // Resolved once, on first use, through the thread-safe initialisation of a local static.
    static const NativeRegistryCalls calls{
        ntdll_entry<NtQueryValueKeyFn>("NtQueryValueKey"),
        ntdll_entry<NtSetValueKeyFn>("NtSetValueKey"),
        ntdll_entry<RtlNtStatusToDosErrorFn>("RtlNtStatusToDosError")};
    return calls;
}

bool holds_nul(std::wstring_view name) {
    return name.find(L'\0') != std::wstring_view::npos;
}

// Refused rather than cut short: a shorter name is a different value.
std::expected<CountedName, OsError> counted_name(std::wstring& name) {
    // Checked here so both counted paths fail with an error instead of calling a null entry.
    if (!native_calls().usable()) return std::unexpected(os_error(ERROR_PROC_NOT_FOUND));
    // Example: 0x7FFF characters make 65534 bytes, the largest even count a USHORT holds; one more
    // character would wrap the length.
    if (name.size() > 0x7FFF) return std::unexpected(os_error(ERROR_INVALID_PARAMETER));
    const auto bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    return CountedName{bytes, bytes, name.data()};
}

OsError native_error(LONG status) {
    return os_error(static_cast<LSTATUS>(native_calls().to_dos_error(status)));
}

// Owns one open key handle; copying is deleted so the handle is closed exactly once.
class Win32RegistryKey final : public RegistryKey {
  public:
    explicit Win32RegistryKey(HKEY key) : key_(key) {}
    ~Win32RegistryKey() override { RegCloseKey(key_); }
    Win32RegistryKey(const Win32RegistryKey&) = delete;
    Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

    std::expected<std::uint32_t, OsError> value_count() override {
        DWORD count = 0;
        const LSTATUS status =
            RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                             nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS) return std::unexpected(os_error(status));
        return count;
    }

    // Sizes come from the key's current maxima. A name with a lone surrogate, which has no UTF-8
    // form, is skipped rather than failed, and so is a value still too large after four rounds, so
    // enumeration goes on at the next index.
    EnumeratedValue value_at(std::uint32_t index) override {
        DWORD max_name = 0;
        DWORD max_data = 0;
        if (RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &max_name, &max_data, nullptr, nullptr) != ERROR_SUCCESS) {
            return EnumerationFailed{};
        }
        // A value written meanwhile may be longer than the key said: grow and ask again.
        for (int attempt = 0; attempt < 4; ++attempt) {
            // The reported maximum name length excludes the terminating NUL, hence the extra
            // character.
            std::wstring name(max_name + 1, L'\0');
            std::string data(max_data, '\0');
            DWORD name_len = static_cast<DWORD>(name.size());
            DWORD data_len = static_cast<DWORD>(data.size());
            DWORD type = 0;
            const LSTATUS status =
                RegEnumValueW(key_, index, name.data(), &name_len, nullptr, &type,
                              reinterpret_cast<BYTE*>(data.data()), &data_len);
            if (status == ERROR_NO_MORE_ITEMS) return EndOfValues{};
            if (status == ERROR_MORE_DATA) {
                max_name = max_name * 2 + 256;
                // Example: max_data 100 and a reported need of 300 give max(200, 300) + 256 = 556
                // bytes in the next round.
                max_data = std::max<DWORD>(max_data * 2, data_len) + 256;
                continue;
            }
            // Any other failure is the key's (deleted, access gone), not this value's: every
            // later index would fail the same way.
            if (status != ERROR_SUCCESS) return EnumerationFailed{};
            // On success name_len is the character count without the NUL and data_len the bytes
            // written, so both strings are trimmed to them.
            name.resize(name_len);
            data.resize(data_len);
            if (text::has_unpaired_surrogate(name)) return SkippedValue{};
            return RegistryValue{text::narrow(name), type, std::move(data)};
        }
        return SkippedValue{};
    }

    std::expected<RegistryValue, OsError> read(std::string_view name) override {
        std::wstring wide = text::widen(name);
        // A NUL-ended Reg call would stop the name at its NUL, so the counted native call reads it
        // instead.
        if (holds_nul(wide)) return read_counted(name, wide);
        // The value may grow between asking for its size and reading it: ask again.
        for (int attempt = 0; attempt < 4; ++attempt) {
            DWORD size = 0;
            DWORD type = 0;
            LSTATUS status = RegQueryValueExW(key_, wide.c_str(), nullptr, &type, nullptr, &size);
            if (status != ERROR_SUCCESS) return std::unexpected(os_error(status));
            std::string data(size, '\0');
            status = RegQueryValueExW(key_, wide.c_str(), nullptr, &type,
                                      reinterpret_cast<BYTE*>(data.data()), &size);
            if (status == ERROR_SUCCESS) {
                data.resize(size);
                return RegistryValue{std::string(name), type, std::move(data)};
            }
            // ERROR_MORE_DATA means the value grew after the size query; the loop then asks for
            // the new size.
            if (status != ERROR_MORE_DATA) return std::unexpected(os_error(status));
        }
        return std::unexpected(os_error(ERROR_MORE_DATA));
    }

    std::expected<void, OsError> write(std::string_view name, std::uint32_t type,
                                       std::string_view data) override {
        std::wstring wide = text::widen(name);
        if (holds_nul(wide)) return write_counted(wide, type, data);
        const LSTATUS status =
            RegSetValueExW(key_, wide.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size()));
        if (status != ERROR_SUCCESS) return std::unexpected(os_error(status));
        return {};
    }

  private:
    // The handle of a key opened through RegOpenKeyExW is the native key handle.
    std::expected<RegistryValue, OsError> read_counted(std::string_view name, std::wstring& wide) {
        auto counted = counted_name(wide);
        if (!counted) return std::unexpected(counted.error());
        // The first guess leaves 256 bytes of data room after the header; a larger value reports
        // its need, and the next round grows to it, at least doubling.
        ULONG size = sizeof(PartialValueInformation) + 256;
        // The value may grow between asking for its size and reading it: ask again.
        for (int attempt = 0; attempt < 4; ++attempt) {
            std::string buffer(size, '\0');
            ULONG needed = 0;
            const LONG status =
                native_calls().query(key_, &*counted, kKeyValuePartialInformation, buffer.data(),
                                     static_cast<ULONG>(buffer.size()), &needed);
            if (status == kStatusBufferOverflow || status == kStatusBufferTooSmall) {
                size = std::max<ULONG>(needed, size * 2);
                continue;
            }
            // As a signed LONG, error and warning statuses are negative; the two short-buffer ones
            // were handled above, so any other negative status fails the read.
            if (status < 0) return std::unexpected(native_error(status));
            const auto* info = reinterpret_cast<const PartialValueInformation*>(buffer.data());
            // Data starts at the data member's offset, not at sizeof, which also counts that
            // member's one byte and any padding.
            const std::size_t offset = offsetof(PartialValueInformation, data);
            // A data length beyond the buffer's room after the header means the data was cut
            // short; it is reported as ERROR_MORE_DATA rather than returned in part.
            if (info->data_length > buffer.size() - offset)
                return std::unexpected(os_error(ERROR_MORE_DATA));
            return RegistryValue{std::string(name), info->type,
                                 buffer.substr(offset, info->data_length)};
        }
        return std::unexpected(os_error(ERROR_MORE_DATA));
    }

    std::expected<void, OsError> write_counted(std::wstring& wide, std::uint32_t type,
                                               std::string_view data) {
        auto counted = counted_name(wide);
        if (!counted) return std::unexpected(counted.error());
        // NtSetValueKey takes a non-const data pointer, so the bytes are copied into a buffer of
        // its own first.
        std::string bytes(data);
        const LONG status = native_calls().set(key_, &*counted, 0, type, bytes.data(),
                                               static_cast<ULONG>(bytes.size()));
        if (status < 0) return std::unexpected(native_error(status));
        return {};
    }

    HKEY key_;
};

class Win32Registry final : public Registry {
  public:
    std::expected<std::unique_ptr<RegistryKey>, OsError> open(Hive hive, std::string_view path,
                                                              std::uint32_t access) override {
        HKEY key = nullptr;
        // The access mask is passed through unchanged, so the key has exactly the rights the
        // caller asked for.
        const LSTATUS status =
            RegOpenKeyExW(root_of(hive), text::widen(path).c_str(), 0, access, &key);
        if (status != ERROR_SUCCESS) return std::unexpected(os_error(status));
        return std::make_unique<Win32RegistryKey>(key);
    }
};

}  // namespace

Registry& system_registry() {
    static Win32Registry registry;
    return registry;
}

}  // namespace qv::platform
