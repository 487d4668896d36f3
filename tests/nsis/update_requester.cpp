// Plays the running program in the update tests: started with a setup program, it asks for the
// update as the update facility does, waits for a file named "stop" beside itself, then restarts
// as the process facility does and ends. Each start is noted in runs.txt beside it.
#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <fstream>

#include "shell/update/platform.hpp"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    namespace fs = std::filesystem;
    using namespace qv::shell::update;
    const fs::path folder = running_program().parent_path();
    std::ofstream(folder / "runs.txt", std::ios::app)
        << "requester " << GetCurrentProcessId() << "\n";
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (args == nullptr || count < 2) return 0;
    const fs::path setup = args[1];
    LocalFree(args);

    auto requested = run_installer(setup, "passive");
    std::ofstream(folder / "requested.txt", std::ios::binary)
        << (requested ? "ok" : requested.error()) << "\n";
    if (!requested) return 1;
    for (int i = 0; i < 6000 && !fs::exists(folder / "stop"); ++i) Sleep(100);
    auto restarted = restart_program({});
    std::ofstream(folder / "requested.txt", std::ios::app | std::ios::binary)
        << (restarted ? "restarted" : restarted.error()) << "\n";
    return 0;
}
