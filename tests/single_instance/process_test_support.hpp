#pragma once

// Waiting on a host program's report, for the process tests of both platforms.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../wait_until.hpp"
#include "host_report.hpp"

namespace qv::test {

using StateWanted = std::vector<std::pair<std::string, std::string>>;

// Waits until the report at `path` has every key at the given value; `poke` may ask the host
// for a fresh report first.
inline ::testing::AssertionResult report_reaches(const std::string& path, const StateWanted& want,
                                                 const std::function<void()>& poke = {}) {
    HostReport r;
    const bool ok = wait_until([&] {
        if (poke) poke();
        if (!read_report(path, r)) return false;
        for (const auto& [k, v] : want)
            if (r.get(k) != v) return false;
        return true;
    });
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " reported:\n" << r.to_text();
}

}  // namespace qv::test
