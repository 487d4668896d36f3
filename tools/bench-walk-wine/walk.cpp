// Runs one Windows folder walk over a folder and prints how long it took, for
// tools/bench-walk-wine.sh: "scan" is Disk Scan's walk, "clean" empties the folder, "measure" is
// the cleanup listing's walk. Each also prints the process's peak memory before and after.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "care/cleanup.hpp"
#include "care/disk.hpp"

static unsigned long long peak_bytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.PeakWorkingSetSize;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s scan|clean|measure <folder>\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    auto& fs = qv::platform::system_file_system();
    const unsigned long long peak_before = peak_bytes();
    const auto start = std::chrono::steady_clock::now();
    unsigned long long bytes = 0;
    if (mode == "scan") {
        const auto entries = qv::care::scan_directory(argv[2], fs);
        if (!entries) {
            std::fprintf(stderr, "%s\n", entries.error().c_str());
            return 1;
        }
        for (const auto& e : *entries) bytes += e.size_bytes;
    } else if (mode == "measure") {
        const auto totals = qv::care::measure_folder_contents(argv[2], fs);
        bytes = totals.bytes;
        std::printf("files %u\n", totals.files);
    } else {
        const auto cleaned = qv::care::delete_folder_contents(argv[2], fs);
        bytes = cleaned.freed_bytes;
        if (cleaned.failed_count != 0) std::fprintf(stderr, "failed %u\n", cleaned.failed_count);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("bytes %llu seconds %.6f\n", bytes, took.count());
    std::printf("peak before %llu after %llu growth %llu\n", peak_before, peak_bytes(),
                peak_bytes() - peak_before);
    return 0;
}
