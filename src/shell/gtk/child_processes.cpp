/*
 * Tells whether a child of this process with a given name is still alive, by reading Linux's
 * /proc. For each thread it reads that thread's list of child pids, then each child's stat line,
 * and checks the state letter after the name. A file that cannot be opened reads as empty, so its
 * child matches nothing.
 */
#include "shell/gtk/child_processes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace qv::shell::gtk {
namespace {

// Reads the whole file in 4096-byte chunks; if open fails the text is empty.
std::string read_proc_file(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(n));
    ::close(fd);
    return text;
}

}  // namespace

bool child_process_running(std::string_view name) {
    // The trailing space puts the state letter right after the match: in "(WebKitNetworkPr) S" the
    // 'S' sits at name_at + named.size().
    const std::string named = fmt::format("({}) ", name);
    std::error_code error;
    // Each thread lists the children it started itself.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::istringstream children(read_proc_file(task.path() / "children"));
        for (long pid = 0; children >> pid;) {
            // "<pid> (<name>) <state> ...": a zombie ("Z") has ended.
            const auto stat = read_proc_file(fmt::format("/proc/{}/stat", pid));
            const auto name_at = stat.find(named);
            if (name_at == std::string::npos) continue;
            const auto state_at = name_at + named.size();
            // The bounds check covers a stat text cut off right after the name.
            if (state_at < stat.size() && stat[state_at] != 'Z') return true;
        }
    }
    return false;
}

}  // namespace qv::shell::gtk
