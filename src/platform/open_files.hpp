#pragma once

namespace qv::platform {

// Raises this process's soft limit of open files to its hard limit. Every open level of a
// folder walk holds a descriptor, and the usual soft limit (1024, or less) would cut a deep
// tree short; nothing in the program waits on descriptors with select(), which the higher
// numbers would break. Nothing to do where the system has no such limit.
void raise_open_file_limit();

}  // namespace qv::platform
