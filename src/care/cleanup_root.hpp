#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace qv::care {

// This program's own per-user data folder is named after its identifier.
inline constexpr const char* kOwnDataFolderName = "com.quorvanel.desktop";

// Why a folder named by the environment (TEMP, or a folder below LOCALAPPDATA) is not to be
// emptied; none when it may be. A value is anyone's to set, and emptying "C:\" or the profile
// folder because of a typing slip loses all the user has: such a root is refused when it is not
// a whole path, is a volume root, or is the profile folder, the Windows folder, Program Files or
// this program's data folder, or a folder above one of them.
std::optional<std::string> refused_environment_root(const std::string& folder,
                                                    const platform::Environment& env);

// A cleanup root opened for its walk, or why it was not: `refusal` is a text for the user, set
// when the root was refused; otherwise `error` is the system's answer.
struct OpenedRoot {
    std::unique_ptr<platform::Folder> folder;
    std::optional<std::string> refusal;
    std::optional<platform::OsError> error;
};

// Opens a cleanup root. A process running elevated does not follow a link on the way to it: any
// program of the same user can turn its temp or cache folder into a junction to a system folder.
OpenedRoot open_cleanup_root(const std::string& folder, platform::FileSystem& fs);

}  // namespace qv::care
