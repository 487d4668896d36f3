// Holding a Windows setup for its check and its start: the file cannot be written, replaced or
// removed while it is held, and a failure to open or read it fails the check with a reason.
#include <gtest/gtest.h>

#include <windows.h>

#include <unistd.h>

#include <algorithm>

#include "release_server.hpp"
#include "shell/win32/held_package.hpp"

namespace qv::shell::update {
namespace {

using test::read_text;
using test::write_text;

class HeldPackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = std::filesystem::path(QV_TEST_BINARY_DIR) /
                  ("held-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        file_ = folder_ / "quorvanel-update-setup.exe";
        write_text(file_, std::string(3 * 1024 * 1024 + 3, 'x'));
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::string read_all(HeldPackage& held) {
        std::string bytes;
        std::vector<std::uint8_t> buffer(1 << 20);
        for (;;) {
            auto got = held.read(buffer);
            if (!got) return "failed: " + got.error();
            if (*got == 0) return bytes;
            bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
        }
    }

    std::filesystem::path folder_, file_;
};

TEST_F(HeldPackageTest, AHeldSetupCannotBeWrittenReplacedOrRemoved) {
    auto held = hold_package(file_);
    ASSERT_TRUE(held) << held.error();
    const DWORD everyone = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE writer = CreateFileW(file_.c_str(), GENERIC_WRITE, everyone, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(DeleteFileW(file_.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    const auto other = folder_ / "other.exe";
    write_text(other, "other");
    EXPECT_FALSE(MoveFileExW(other.c_str(), file_.c_str(), MOVEFILE_REPLACE_EXISTING));
    // Reading alongside is still allowed, and the held bytes are the file's.
    EXPECT_EQ(read_all(**held), read_text(file_));
    EXPECT_EQ((*held)->run_path(), file_);

    held->reset();
    HANDLE after = CreateFileW(file_.c_str(), GENERIC_WRITE, everyone, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(after, INVALID_HANDLE_VALUE) << "still held after it went";
    if (after != INVALID_HANDLE_VALUE) CloseHandle(after);
}

// The setup is started by its name while it is held: the loader's own open of the image must
// agree with the hold, or no update could ever start.
TEST_F(HeldPackageTest, AHeldSetupStartsAndRuns) {
    std::string tool = QV_FAKE_TOOL_PATH;
    // The build names it by its Unix path; Wine shows the Unix root as drive Z:.
    if (tool.starts_with('/')) tool = "Z:" + tool;
    std::filesystem::remove(file_);
    std::filesystem::copy_file(std::filesystem::path(tool).make_preferred(), file_);
    auto held = hold_package(file_);
    ASSERT_TRUE(held) << held.error();
    const auto run = (*held)->run_path();
    std::wstring command_line = L"\"" + run.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(run.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process))
        << "error " << GetLastError();
    CloseHandle(process.hThread);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
    EXPECT_NE(code, static_cast<DWORD>(STILL_ACTIVE));
    CloseHandle(process.hProcess);
    // Still held while it ran and after: nobody could write it.
    HANDLE writer = CreateFileW(file_.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

// A read may give fewer bytes than asked at any time; the held bytes are still the whole file.
TEST_F(HeldPackageTest, ShortReadsStillGiveTheWholeFile) {
    const auto& real = system_package_file_calls();
    const PackageFileCalls calls{
        .open = real.open,
        .read = [&](HANDLE file, void* into, DWORD size,
                    DWORD* got) { return real.read(file, into, std::min<DWORD>(size, 4093), got); },
    };
    auto held = hold_package_with(file_, calls);
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(read_all(**held) == read_text(file_));
}

// Failures as Windows reports them, which Wine does not all produce: the package is in use by a
// writer, locked, on a share that went, or denied to this user.
TEST_F(HeldPackageTest, AnOpenOrReadThatFailsFailsTheCheckWithItsReason) {
    const auto& real = system_package_file_calls();
    struct Case {
        const char* name;
        DWORD open_error;  // 0: the open succeeds
        DWORD read_error;  // 0: every read succeeds
        int reads_before_failure;
    };
    const std::vector<Case> cases{
        {"in use by a writer", ERROR_SHARING_VIOLATION, 0, 0},
        {"denied", ERROR_ACCESS_DENIED, 0, 0},
        {"gone", ERROR_FILE_NOT_FOUND, 0, 0},
        {"locked range", 0, ERROR_LOCK_VIOLATION, 1},
        {"share went", 0, ERROR_NETNAME_DELETED, 2},
        {"first read fails", 0, ERROR_INVALID_FUNCTION, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int reads = 0;
        const PackageFileCalls calls{
            .open =
                [&](const wchar_t* path) {
                    if (c.open_error == 0) return real.open(path);
                    SetLastError(c.open_error);
                    return INVALID_HANDLE_VALUE;
                },
            .read =
                [&](HANDLE file, void* into, DWORD size, DWORD* got) {
                    if (c.read_error != 0 && reads++ == c.reads_before_failure) {
                        *got = 0;
                        SetLastError(c.read_error);
                        return FALSE;
                    }
                    return real.read(file, into, size, got);
                },
        };
        auto held = hold_package_with(file_, calls);
        const std::string text = held ? read_all(**held) : "failed: " + held.error();
        ASSERT_TRUE(text.starts_with("failed: The update signature cannot be checked: the package "
                                     "is unreadable ("))
            << text.substr(0, 200);
    }
}

}  // namespace
}  // namespace qv::shell::update
