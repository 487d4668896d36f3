#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_call.hpp"

namespace qv::shell::update {

// Dotted release versions: numeric parts, an optional "-suffix" (a pre-release, older than the
// same numbers without one) and optional "+build" data, which is ignored. Suffix and build data
// are identifiers of letters, digits and hyphens joined by dots, as Semantic Versioning writes
// them, a numeric pre-release identifier without a leading zero; any other text, or one longer
// than max_release_version_length, is refused.
inline constexpr std::size_t max_release_version_length = 256;
struct ReleaseVersion {
    std::vector<unsigned long long> numbers;
    std::string prerelease;
};
std::expected<ReleaseVersion, std::string> parse_release_version(std::string_view text);
// -1, 0 or 1; missing numbers count as 0, so "1.0" equals "1.0.0". Pre-releases come before
// their release and are ordered identifier by identifier: numbers by value and below words,
// words in ASCII order, a shorter list before a longer one that it begins.
int compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b);

// One release as the update service describes it, reduced to what this machine needs.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // base64 of the minisign signature file
    app::Json raw;
};

// The platform keys to look for, in order: "<target>-<arch>-<kind>" when the kind of installer
// that installed the running copy is known, then "<target>-<arch>".
std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                       std::optional<std::string_view> installer_kind);

// Reads the service's 200 answer; fails with a text that names what is missing or wrong.
std::expected<Release, std::string> parse_release(std::string_view body,
                                                  std::span<const std::string> keys);

}  // namespace qv::shell::update
