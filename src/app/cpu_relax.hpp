#pragma once

#include <thread>

namespace qv::app {

// One step of a short busy wait. Yielding rather than pausing lets other threads on a busy
// machine run in the meantime; on an idle one it returns at once.
inline void cpu_relax() noexcept { std::this_thread::yield(); }

}  // namespace qv::app
