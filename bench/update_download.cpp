// Downloads and checks one update package the way the update facility does, and prints the
// time taken and how far the peak resident memory grew. Run by tools/bench-update.sh.
// Usage: update_download CA_FILE URL PUBKEY_BASE64 SIGNATURE_BASE64 FOLDER
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "shell/update/update_service.hpp"

namespace {

// Reads a kibibyte figure from /proc/self/status, e.g. "VmRSS:   10240 kB" gives 10240, because
// std::stol skips the leading blanks and stops at " kB". Returns -1 when no line starts with the
// field, including when the file cannot be opened.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s CA_FILE URL PUBKEY SIGNATURE FOLDER\n", argv[0]);
        return 2;
    }
    using namespace qv::shell::update;
    // No endpoints are given because the release is built by hand below and passed straight to
    // download.
    UpdateService service({.endpoints = {},
                           .pubkey = argv[3],
                           .install_mode = "passive",
                           .current_version = "1.0.4",
                           .target = "linux",
                           .arch = "x86_64",
                           .installer_kind = std::nullopt},
                          make_https_client(argv[1]), nullptr);
    Release release;
    release.version = "9.9.9";
    release.url = argv[2];
    release.signature = argv[4];
    std::uint64_t events = 0;
    // Resident size is taken before the download. VmHWM, read afterwards, is the peak for the
    // whole process, so the growth is the peak minus this figure.
    const long rss_before = status_kib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    // Each event handed to the progress callback is only counted, never read.
    auto package = service.download(
        release, argv[5], [&](qv::app::Json) { ++events; }, [] { return false; });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!package) {
        std::fprintf(stderr, "%s\n", package.error().c_str());
        return 1;
    }
    const long peak = status_kib("VmHWM:");
    std::printf("bytes=%llu seconds=%.3f events=%llu rss_before_kib=%ld peak_kib=%ld\n",
                static_cast<unsigned long long>(package->size), seconds,
                static_cast<unsigned long long>(events), rss_before, peak);
    // Removes the downloaded package so that repeated runs do not pile files up in the folder.
    std::remove(package->file.c_str());
    return 0;
}
