/*
 * Replaces getaddrinfo for the test program. A lookup of qv::test::stalled_host counts itself,
 * then blocks until release_stalled_lookups is called or a minute passes, and then fails with
 * EAI_NONAME. Every other lookup goes to the next getaddrinfo after this one. A test can wait on
 * stalled_lookups_begun before releasing, and can use lookup_interposed to check that this
 * definition is the one in effect.
 */
#include "stalled_lookup.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

std::mutex mutex;
std::condition_variable released_now;
bool released = false;
int begun = 0;

using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
    if (node != nullptr && std::strcmp(node, qv::test::stalled_host) == 0) {
        std::unique_lock lock(mutex);
        ++begun;
        // released is never reset, so lookups that begin after the release return at once. The
        // predicate also absorbs spurious wakeups.
        released_now.wait_for(lock, std::chrono::minutes(1), [] { return released; });
        return EAI_NONAME;
    }
    // Resolved once, on the first pass-through.
    static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next != nullptr ? next(node, service, hints, result) : EAI_SYSTEM;
}

namespace qv::test {

bool lookup_interposed() {
    return dlsym(RTLD_DEFAULT, "getaddrinfo") == reinterpret_cast<void*>(&::getaddrinfo);
}

int stalled_lookups_begun() {
    std::lock_guard lock(mutex);
    return begun;
}

void release_stalled_lookups() {
    std::lock_guard lock(mutex);
    released = true;
    released_now.notify_all();
}

}  // namespace qv::test
