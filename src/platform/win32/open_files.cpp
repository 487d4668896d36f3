#include "platform/open_files.hpp"

namespace qv::platform {

// Windows limits handles per process only by memory.
void raise_open_file_limit() {}

}  // namespace qv::platform
