#pragma once

// This test program's own getaddrinfo, which every library of it calls: one name's lookup
// stalls, as with a name server that does not answer; every other name is looked up as usual.
// The stalled name never reaches a resolver.
namespace qv::test {

inline constexpr const char* stalled_host = "updates.stalled-lookup.invalid";

// True when the program's getaddrinfo is this one (so no lookup of the name leaves it).
bool lookup_interposed();
// How many lookups of the stalled name have begun.
int stalled_lookups_begun();
// Ends every stalled lookup (and those that begin later) with "no such name". A stall ends on
// its own after a minute.
void release_stalled_lookups();

}  // namespace qv::test
