#include "platform/open_files.hpp"

#include <sys/resource.h>

namespace qv::platform {

void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    // A refusal leaves the old limit; a walk that still runs out says so.
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace qv::platform
