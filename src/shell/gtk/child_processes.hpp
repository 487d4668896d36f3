#pragma once

#include <string_view>

namespace qv::shell::gtk {

// WebKit's network process as the kernel names it (a name keeps its first 15 bytes). It writes
// the page's local storage as its session closes.
inline constexpr std::string_view network_process_name = "WebKitNetworkPr";

// Whether a child process of this one named `name` still runs; one that has ended and waits to
// be reaped counts as ended.
bool child_process_running(std::string_view name);

}  // namespace qv::shell::gtk
