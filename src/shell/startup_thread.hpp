#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace qv::shell {

// The stack the start-up thread gets: the context builder keeps all its records on it.
inline constexpr std::size_t startup_stack_size = 8 * 1024 * 1024;

// Runs body on a new thread with the given name and stack size and waits for it to end.
// Fails with the system's description when the thread cannot be created.
std::expected<void, std::string> run_on_named_thread(const char* name, std::size_t stack_size,
                                                     std::function<void()> body);

}  // namespace qv::shell
