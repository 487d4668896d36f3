#pragma once

#include <thread>

namespace qv::app {

// One step of a short busy wait: tells the processor we are spinning.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace qv::app
