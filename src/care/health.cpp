/*
 * Scores the computer's health out of 100 from four findings. compute_system_summary gathers them:
 * the Defender probe, the volume list, the startup count from the Run key script, and the bytes of
 * files in the temp folders. summarize_health then starts at 100, or 75 without antivirus, and
 * takes off points for a full disk, many startup entries and temp files. A failed probe or script
 * falls back to off or 0. Only a temp measurement cut short by a descriptor shortage fails the
 * summary.
 */
#include "care/health.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "care/runner.hpp"

namespace qv::care {
namespace {

std::uint32_t take_off(std::uint32_t score, std::uint32_t points) {
    // Saturates at 0, since an unsigned subtraction past zero would wrap.
    return score > points ? score - points : 0;
}

}  // namespace

std::optional<std::uint32_t> parse_startup_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // The check after each digit keeps the value under 2^32, so the next value * 10 + 9 cannot
        // overflow 64 bits. "4294967296" is refused at its last digit.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool defender_enabled(const RunResult& probe) {
    // A probe that could not run counts as not protected.
    if (!probe) return false;
    std::string lower = *probe;
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Any answer that contains "true" in any case counts, e.g. "True" or "TRUE".
    return lower.find("true") != std::string::npos;
}

std::expected<std::uint64_t, std::string> measure_temp_files(const platform::Environment& env,
                                                             platform::FileSystem& fs) {
    std::uint64_t bytes = 0;
    auto opened = open_temp_folders(env, fs);
    // Out of descriptors says nothing about the folder: a smaller figure would be wrong.
    if (opened.out_of_descriptors)
        return std::unexpected("Cannot read: " + *opened.out_of_descriptors);
    for (auto& folder : opened.folders) {
        platform::EntryInfo entry;
        while (folder.listing->next(entry)) {
            // Only entries of kind file directly inside count; subfolders are not entered and
            // unreadable entries are skipped.
            if (!entry.failed && entry.kind == platform::EntryKind::file) bytes += entry.size;
        }
    }
    return bytes;
}

SystemSummary summarize_health(const HealthFindings& findings) {
    SystemSummary summary;
    std::uint32_t score = findings.defender_on ? 100 : 75;
    summary.defender_status = findings.defender_on ? "Protected" : "Not Protected";

    double highest = 0;
    bool first = true;
    for (const auto& v : findings.volumes) {
        // Zero-sized volumes would divide by zero in used_percent, and they are kept out of the
        // free-space text too.
        if (v.total_bytes == 0) continue;
        highest = std::max(highest, used_percent(v.total_bytes, v.free_bytes));
        if (first) {
            // Only the first sized volume is described: 53687091200 free bytes gives "50.0 GB
            // free". With no sized volume the text keeps its default.
            summary.disk_usage_text =
                fmt::format("{:.1f} GB free", static_cast<double>(v.free_bytes) / 1073741824.0);
            first = false;
        }
    }
    // Judged by the most used volume: 96 % costs 30 points, 92 % costs 15, exactly 95 % also costs
    // 15, and 85 % costs nothing.
    if (highest > 95) {
        score = take_off(score, 30);
    } else if (highest > 90) {
        score = take_off(score, 15);
    } else if (highest > 85) {
        score = take_off(score, 5);
    }

    summary.startup_count = findings.startup_count;
    // 11 or more entries cost 10 points, 7 to 10 cost 5.
    if (findings.startup_count > 10) {
        score = take_off(score, 10);
    } else if (findings.startup_count > 6) {
        score = take_off(score, 5);
    }

    // Whole MiB: 104857600 bytes is 100 and reads as clean; 101 to 500 cost 5 points, 501 or more
    // cost 15. The lowest possible score is 75 - 30 - 10 - 15 = 20.
    const std::uint64_t mib = findings.temp_bytes >> 20;
    if (mib >= 101) {
        summary.last_cleanup_text = fmt::format("{} MB of temp files", mib);
        score = take_off(score, mib >= 501 ? 15 : 5);
    } else {
        summary.last_cleanup_text = "System looks clean";
    }

    summary.health_score = std::min<std::uint32_t>(score, 100);
    return summary;
}

std::expected<SystemSummary, std::string> compute_system_summary(CareSystem& system) {
    HealthFindings findings;
    findings.defender_on = defender_enabled(run_powershell(system.launcher, defender_probe_script));
    findings.volumes = system.volumes.volumes();
    if (auto count = run_powershell(system.launcher, startup_count_script)) {
        // Output that is not a count gives 0, as does a script that did not run.
        findings.startup_count = parse_startup_count(*count).value_or(0);
    }
    auto temp_bytes = measure_temp_files(system.env, system.fs);
    if (!temp_bytes) return std::unexpected(std::move(temp_bytes.error()));
    findings.temp_bytes = *temp_bytes;
    return summarize_health(findings);
}

}  // namespace qv::care
