#pragma once

// An in-memory registry for the startup tests: keys by hive and path, values in enumeration
// order, and the failures a real registry can show.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/registry.hpp"

namespace qv::testing {

struct FakeKeyData {
    std::vector<platform::RegistryValue> values;
    std::set<std::uint32_t> unenumerable;  // indices that enumerate as skipped
    std::set<std::string> unreadable;      // names whose read fails
    bool writes_fail = false;
    // The value count the key gives (the number of values unless set), or its failure.
    std::optional<std::uint32_t> reported_count;
    std::optional<platform::OsError> count_error;
    // From this index on every enumeration fails as the key's own failure, for ever.
    std::optional<std::uint32_t> fails_from;
    // Indices past the values are skipped instead of ending the enumeration: a key that never
    // says it has no more values.
    bool never_ends = false;
    std::uint32_t enumerations = 0;  // value_at calls so far
};

// A caller still enumerating after this many calls would never stop: the fake then ends the
// enumeration so that the test fails instead of hanging.
inline constexpr std::uint32_t kRunawayEnumeration = 100'000;

struct RegistryWrite {
    platform::Hive hive;
    std::string path;
    std::string name;
    std::uint32_t type;
    std::string data;
    bool operator==(const RegistryWrite&) const = default;
};

class FakeRegistry final : public platform::Registry {
  public:
    using KeyId = std::pair<platform::Hive, std::string>;
    std::map<KeyId, FakeKeyData> keys;
    std::map<KeyId, platform::OsError> open_errors;  // keys that exist but refuse to open
    std::vector<std::tuple<platform::Hive, std::string, std::uint32_t>> opens;
    std::vector<RegistryWrite> writes;

    FakeKeyData& key(platform::Hive hive, std::string_view path) {
        return keys[{hive, std::string(path)}];
    }

    std::expected<std::unique_ptr<platform::RegistryKey>, platform::OsError> open(
        platform::Hive hive, std::string_view path, std::uint32_t access) override {
        opens.emplace_back(hive, std::string(path), access);
        const KeyId id{hive, std::string(path)};
        if (const auto e = open_errors.find(id); e != open_errors.end())
            return std::unexpected(e->second);
        const auto it = keys.find(id);
        if (it == keys.end()) {
            return std::unexpected(
                platform::OsError{2, "The system cannot find the file specified. (os error 2)"});
        }
        return std::make_unique<Key>(*this, id, it->second);
    }

  private:
    class Key final : public platform::RegistryKey {
      public:
        Key(FakeRegistry& owner, KeyId id, FakeKeyData& data)
            : owner_(owner), id_(std::move(id)), data_(data) {}
        std::expected<std::uint32_t, platform::OsError> value_count() override {
            if (data_.count_error) return std::unexpected(*data_.count_error);
            return data_.reported_count.value_or(static_cast<std::uint32_t>(data_.values.size()));
        }
        platform::EnumeratedValue value_at(std::uint32_t index) override {
            if (++data_.enumerations > kRunawayEnumeration) return platform::EndOfValues{};
            if (data_.fails_from && index >= *data_.fails_from)
                return platform::EnumerationFailed{};
            if (index >= data_.values.size()) {
                if (data_.never_ends) return platform::SkippedValue{};
                return platform::EndOfValues{};
            }
            if (data_.unenumerable.contains(index)) return platform::SkippedValue{};
            return data_.values[index];
        }
        std::expected<platform::RegistryValue, platform::OsError> read(
            std::string_view name) override {
            if (data_.unreadable.contains(std::string(name)))
                return std::unexpected(platform::OsError{5, "Access is denied. (os error 5)"});
            for (const auto& v : data_.values) {
                if (v.name == name) return v;
            }
            return std::unexpected(
                platform::OsError{2, "The system cannot find the file specified. (os error 2)"});
        }
        std::expected<void, platform::OsError> write(std::string_view name, std::uint32_t type,
                                                     std::string_view bytes) override {
            if (data_.writes_fail)
                return std::unexpected(platform::OsError{5, "Access is denied. (os error 5)"});
            owner_.writes.push_back(
                {id_.first, id_.second, std::string(name), type, std::string(bytes)});
            for (auto& v : data_.values) {
                if (v.name == name) {
                    v.type = type;
                    v.data = std::string(bytes);
                    return {};
                }
            }
            data_.values.push_back({std::string(name), type, std::string(bytes)});
            return {};
        }

      private:
        FakeRegistry& owner_;
        KeyId id_;
        FakeKeyData& data_;
    };
};

// A registry string as Windows stores it: UTF-16LE with its terminating NUL.
inline std::string reg_string(std::u16string_view text, bool terminated = true) {
    std::string bytes;
    for (const char16_t u : text) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    if (terminated) bytes.append(2, '\0');
    return bytes;
}

}  // namespace qv::testing
