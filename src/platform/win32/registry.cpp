#include "platform/registry.hpp"

#include <windows.h>

#include <algorithm>

#include "platform/text.hpp"

namespace qv::platform {
namespace {

OsError os_error(LSTATUS status) {
    return OsError{static_cast<int>(status), describe_os_error(static_cast<int>(status))};
}

HKEY root_of(Hive hive) {
    return hive == Hive::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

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

    EnumeratedValue value_at(std::uint32_t index) override {
        DWORD max_name = 0;
        DWORD max_data = 0;
        if (RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &max_name, &max_data, nullptr, nullptr) != ERROR_SUCCESS) {
            return EnumerationFailed{};
        }
        // A value written meanwhile may be longer than the key said: grow and ask again.
        for (int attempt = 0; attempt < 4; ++attempt) {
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
                max_data = std::max<DWORD>(max_data * 2, data_len) + 256;
                continue;
            }
            // Any other failure is the key's (deleted, access gone), not this value's: every
            // later index would fail the same way.
            if (status != ERROR_SUCCESS) return EnumerationFailed{};
            name.resize(name_len);
            data.resize(data_len);
            if (text::has_unpaired_surrogate(name)) return SkippedValue{};
            return RegistryValue{text::narrow(name), type, std::move(data)};
        }
        return SkippedValue{};
    }

    std::expected<RegistryValue, OsError> read(std::string_view name) override {
        const std::wstring wide = text::widen(name);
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
            if (status != ERROR_MORE_DATA) return std::unexpected(os_error(status));
        }
        return std::unexpected(os_error(ERROR_MORE_DATA));
    }

    std::expected<void, OsError> write(std::string_view name, std::uint32_t type,
                                       std::string_view data) override {
        const std::wstring wide = text::widen(name);
        const LSTATUS status =
            RegSetValueExW(key_, wide.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size()));
        if (status != ERROR_SUCCESS) return std::unexpected(os_error(status));
        return {};
    }

  private:
    HKEY key_;
};

class Win32Registry final : public Registry {
  public:
    std::expected<std::unique_ptr<RegistryKey>, OsError> open(Hive hive, std::string_view path,
                                                              std::uint32_t access) override {
        HKEY key = nullptr;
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
