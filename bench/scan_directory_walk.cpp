// Runs scan_directory once over a folder and prints what it found, for tools/bench-scan.sh.
#include <chrono>
#include <cstdio>

#include "care/disk.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    // Only the scan is timed. A failed scan prints its error text and exits with 1, while a wrong
    // argument count exits with 2.
    const auto entries = qv::care::scan_directory(argv[1], qv::platform::system_file_system());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!entries) {
        std::fprintf(stderr, "%s\n", entries.error().c_str());
        return 1;
    }
    unsigned long long bytes = 0;
    // Sums the size of every returned entry, folders included, into one 64-bit total.
    for (const auto& e : *entries) bytes += e.size_bytes;
    std::printf("entries %zu bytes %llu seconds %.6f\n", entries->size(), bytes, took.count());
    return 0;
}
