/*
 * Leaves nothing to set on this system, which has no such box.
 */
#include "platform/error_mode.hpp"

namespace qv::platform {

void fail_critical_errors_quietly() {}

}  // namespace qv::platform
