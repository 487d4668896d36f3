#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/os_error.hpp"

namespace qv::platform {

enum class Hive { current_user, local_machine };

// Access masks as Windows defines them.
inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyReadWrite = 0x2001F;

// Registry value types as Windows numbers them.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

struct RegistryValue {
    std::string name;  // UTF-8
    std::uint32_t type = 0;
    std::string data;  // raw bytes, as stored
};

// One step of a value enumeration: a value, a value of its own that could not be read (a name
// that is not valid UTF-16, data that kept growing), the end, or a failure of the key itself
// (deleted while open, say), after which no later index can do better.
struct SkippedValue {};
struct EndOfValues {};
struct EnumerationFailed {};
using EnumeratedValue = std::variant<RegistryValue, SkippedValue, EndOfValues, EnumerationFailed>;

class RegistryKey {
  public:
    virtual ~RegistryKey() = default;
    // How many values the key holds now.
    virtual std::expected<std::uint32_t, OsError> value_count() = 0;
    // The value at an index of the key's enumeration order, from 0 upwards.
    virtual EnumeratedValue value_at(std::uint32_t index) = 0;
    // One value's type and raw data, whatever its type; the empty name is the default value.
    virtual std::expected<RegistryValue, OsError> read(std::string_view name) = 0;
    // Writes one value; never creates the key.
    virtual std::expected<void, OsError> write(std::string_view name, std::uint32_t type,
                                               std::string_view data) = 0;
};

class Registry {
  public:
    virtual ~Registry() = default;
    // Opens an existing key in the process's own view with an access mask; creates nothing.
    virtual std::expected<std::unique_ptr<RegistryKey>, OsError> open(Hive hive,
                                                                      std::string_view path,
                                                                      std::uint32_t access) = 0;
};

// This computer's registry; on a system without one every key fails to open as not found.
Registry& system_registry();

}  // namespace qv::platform
