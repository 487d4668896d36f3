#include "platform/registry.hpp"

#include <cerrno>

namespace qv::platform {
namespace {

// There are no hives here: every key is missing.
class NoRegistry final : public Registry {
  public:
    std::expected<std::unique_ptr<RegistryKey>, OsError> open(Hive, std::string_view,
                                                              std::uint32_t) override {
        return std::unexpected(OsError{ENOENT, describe_os_error(ENOENT)});
    }
};

}  // namespace

Registry& system_registry() {
    static NoRegistry registry;
    return registry;
}

}  // namespace qv::platform
