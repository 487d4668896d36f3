// Stands in for the installed program in the setup tests: notes each start beside itself, then
// runs until a file named "stop" appears there (or ten minutes have passed).
#include <windows.h>

#include <filesystem>
#include <fstream>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const auto folder = std::filesystem::path(self).parent_path();
    {
        std::ofstream runs(folder / "runs.txt", std::ios::app);
        runs << "started " << GetCurrentProcessId() << "\n";
    }
    for (int i = 0; i < 6000 && !std::filesystem::exists(folder / "stop"); ++i) Sleep(100);
    return 0;
}
