#pragma once

#include <cstdint>
#include <string>

#include "fake_tool_folder.hpp"

namespace qv::testing {

// The stand-in's answer to the script that contains `when`.
inline fake_tool::FakeAnswer says(std::string out, std::string when, std::uint32_t exit_code = 0) {
    fake_tool::FakeAnswer a;
    a.standard_output = std::move(out);
    a.exit_code = exit_code;
    a.when_argument_contains = std::move(when);
    return a;
}

}  // namespace qv::testing
