// The clean-up of earlier packages in the download folder, with the folder's listing as the
// system gives it or with names that no test can make on the system it runs on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "shell/update/update_service.hpp"

namespace qv::shell::update {
namespace {

class EarlierPackages : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = std::filesystem::path(QV_TEST_BINARY_DIR) /
                  ("earlier-packages-" +
                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_ / "quorvanel-folder");
        for (const char* name :
             {"quorvanel-update-1-setup.exe", "quorvanel-update-2-setup.exe", "someone-else.txt"})
            std::ofstream(folder_ / name) << "bytes";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::set<std::string> left() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::filesystem::path folder_;
};

TEST_F(EarlierPackages, RemovesOnlyPackagesThatAreNotKept) {
    remove_earlier_packages(folder_, {folder_ / "quorvanel-update-2-setup.exe"});
    EXPECT_EQ(left(), (std::set<std::string>{"quorvanel-folder", "quorvanel-update-2-setup.exe",
                                             "someone-else.txt"}));
}

// A name that is not valid text (an unpaired surrogate on Windows, which NTFS allows; bytes that
// are not UTF-8 elsewhere) is passed over like any other name, and the rest are cleaned up.
TEST_F(EarlierPackages, ANameThatIsNotValidTextIsPassedOver) {
#ifdef _WIN32
    // Wine refuses to create such a name: the listing reports one.
    const std::filesystem::path odd = folder_ / std::wstring(L"quorvanel-update-\xD800-setup.exe");
    const FolderListing listing = [&](const std::filesystem::path& folder) {
        auto files = list_folder(folder);
        files.insert(files.begin(), {odd, true});
        files.push_back({folder_ / std::wstring(L"\xDC00-other"), true});
        return files;
    };
#else
    const std::filesystem::path odd = folder_ / "quorvanel-update-\xff-setup.run";
    std::ofstream(odd) << "bytes";
    const FolderListing listing = list_folder;
#endif
    EXPECT_NO_THROW(remove_earlier_packages(folder_, {}, listing));
    std::error_code unknown;
    EXPECT_FALSE(std::filesystem::exists(odd, unknown));
    EXPECT_EQ(left(), (std::set<std::string>{"quorvanel-folder", "someone-else.txt"}));
}

}  // namespace
}  // namespace qv::shell::update
