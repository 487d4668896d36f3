#pragma once

namespace qv::platform {

// Makes a call on a drive without media (an empty card reader, say) fail at once instead of
// waiting behind the system's "no disk" box. Set once, early at start-up, for the whole process;
// nothing to do where the system has no such box.
void fail_critical_errors_quietly();

}  // namespace qv::platform
