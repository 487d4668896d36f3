// The startup commands against the real registry (Wine's, in the build's own prefix).
#include <windows.h>

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "care/startup.hpp"
#include "fake_registry.hpp"
#include "folder_fixtures.hpp"
#include "platform/text.hpp"

namespace {

using namespace std::literals;
using qv::care::kApprovalKeyPath;
using qv::care::kRunKeyPath;
using qv::care::StartupItem;
using qv::platform::Hive;
using qv::platform::RegistryValue;
using qv::testing::reg_string;

// Any hive other than current_user maps to HKEY_LOCAL_MACHINE, so the helpers below reach only
// these two roots.
HKEY root_of(Hive hive) {
    return hive == Hive::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// The W registry calls take UTF-16, so every UTF-8 key path and name passes through
// qv::text::widen before use.
std::wstring wide(std::string_view s) {
    return qv::text::widen(s);
}

// Creates the key when missing; false where Wine refuses.
bool set_value(Hive hive, std::string_view path, std::wstring_view name, DWORD type,
               std::string_view data) {
    // RegCreateKeyExW opens the key or creates it along with any missing parents, so a test can
    // write into a key path that does not exist yet.
    HKEY key = nullptr;
    if (RegCreateKeyExW(root_of(hive), wide(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const std::wstring n(name);
    // The data bytes go in unchanged and their count is given in bytes, so a REG_SZ value holds
    // exactly the bytes reg_string made, with or without a terminator.
    const LSTATUS status =
        RegSetValueExW(key, n.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool key_exists(Hive hive, std::string_view path) {
    HKEY key = nullptr;
    // Opened only for reading, so checking for a key never creates one, unlike set_value.
    if (RegOpenKeyExW(root_of(hive), wide(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Type and raw bytes as the registry holds them, read without our own layer.
std::optional<std::pair<DWORD, std::string>> raw_value(Hive hive, std::string_view path,
                                                       std::string_view name) {
    DWORD type = 0;
    DWORD size = 0;
    const std::wstring p = wide(path), n = wide(name);
    // The first call passes no buffer and only learns the type and size; RRF_NOEXPAND keeps
    // REG_EXPAND_SZ text as stored and RRF_RT_ANY accepts every type.
    if (RegGetValueW(root_of(hive), p.c_str(), n.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                     &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::string data(size, '\0');
    if (RegGetValueW(root_of(hive), p.c_str(), n.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type,
                     data.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The second call reports the byte count it actually wrote, which can be smaller than the
    // first size, so the string is cut to it.
    data.resize(size);
    return std::pair{type, data};
}

// The native calls take a value name with its length, so it can hold a NUL, which the Reg calls'
// NUL-ended names cannot.
struct CountedName {
    // Laid out like the native UNICODE_STRING; both lengths count bytes, not characters, and the
    // buffer needs no terminating NUL.
    USHORT length;
    USHORT maximum_length;
    PWSTR buffer;
};
using NtSetValueKeyFn = LONG(NTAPI*)(HANDLE, CountedName*, ULONG, ULONG, PVOID, ULONG);
using NtQueryValueKeyFn = LONG(NTAPI*)(HANDLE, CountedName*, ULONG, PVOID, ULONG, PULONG);
using NtDeleteValueKeyFn = LONG(NTAPI*)(HANDLE, CountedName*);

// Looks the entry point up in ntdll.dll on every call; the address goes through void* before it
// becomes the typed function pointer.
template <typename Fn>
Fn ntdll(const char* name) {
    return reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

template <typename Call>
bool with_counted_name(Hive hive, std::string_view path, std::wstring name, Call call) {
    HKEY key = nullptr;
    // Like set_value, this creates the key when it is missing, so even a delete can bring back a
    // Run or approval key that a test removed.
    if (RegCreateKeyExW(root_of(hive), wide(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const auto bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    CountedName counted{bytes, bytes, name.data()};
    // The key handle is closed whatever the call returns, and the call's own result is passed
    // back.
    const bool done = call(key, &counted);
    RegCloseKey(key);
    return done;
}

bool set_counted_value(Hive hive, std::string_view path, std::wstring name, DWORD type,
                       std::string data) {
    return with_counted_name(hive, path, std::move(name), [&](HKEY key, CountedName* counted) {
        // A non-negative NT status counts as success, which covers both plain success and
        // informational codes; the title index is 0.
        return ntdll<NtSetValueKeyFn>("NtSetValueKey")(key, counted, 0, type, data.data(),
                                                       static_cast<ULONG>(data.size())) >= 0;
    });
}

void delete_counted_value(Hive hive, std::string_view path, std::wstring name) {
    // The result is dropped, so deleting a value that was never written, or in a hive that refuses
    // writes, passes silently.
    with_counted_name(hive, path, std::move(name), [](HKEY key, CountedName* counted) {
        return ntdll<NtDeleteValueKeyFn>("NtDeleteValueKey")(key, counted) >= 0;
    });
}

// Type and raw bytes under the whole counted name.
std::optional<std::pair<DWORD, std::string>> raw_counted_value(Hive hive, std::string_view path,
                                                               std::wstring name) {
    // Stays empty when the key cannot be opened or the query fails, so callers see nullopt either
    // way.
    std::optional<std::pair<DWORD, std::string>> found;
    with_counted_name(hive, path, std::move(name), [&](HKEY key, CountedName* counted) {
        // KEY_VALUE_PARTIAL_INFORMATION: title index, type, data length, data.
        alignas(8) unsigned char buffer[4096];
        // Class 2 asks for the partial-information layout; value data here must fit in the
        // 4096-byte buffer after the 12-byte header, as the 3000-byte stamp below does.
        ULONG size = 0;
        if (ntdll<NtQueryValueKeyFn>("NtQueryValueKey")(key, counted, 2, buffer, sizeof buffer,
                                                        &size) < 0)
            return false;
        // Each header field is 4 bytes: title index at offset 0, type at 4, data length at 8, and
        // the data itself from offset 12.
        ULONG type = 0, length = 0;
        std::memcpy(&type, buffer + 4, 4);
        std::memcpy(&length, buffer + 8, 4);
        found = std::pair{DWORD{type}, std::string(reinterpret_cast<char*>(buffer + 12), length)};
        return true;
    });
    return found;
}

// Builds an approval value of size bytes, all zero except the first. With state 3 and size 12 it
// is one 0x03 byte followed by 11 NULs. size must be at least 1.
std::string with_state(char state, std::size_t size) {
    std::string out(size, '\0');
    out[0] = state;
    return out;
}

// A scratch key under HKEY_CURRENT_USER; TearDown deletes its parent tree, so each test starts
// without it.
const std::string kScratch = "Software\\Quorvanel Tests\\Registry";
// Location strings in the form collect reports and set_startup_approval takes; the prefix picks
// the hive to switch in.
const std::string kHkcuRun = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kHklmRun = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class Win32Registry : public ::testing::Test {
  protected:
    // The scratch tree goes first, then every name a test recorded is deleted by counted name from
    // the Run and approval keys of both hives, so names holding a NUL are removed too.
    void TearDown() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Quorvanel Tests");
        for (const Hive hive : {Hive::current_user, Hive::local_machine}) {
            for (const auto& name : created_) {
                delete_counted_value(hive, kRunKeyPath, name);
                delete_counted_value(hive, kApprovalKeyPath, name);
            }
        }
    }
    // A Run value of this test, removed again afterwards.
    bool add_run(Hive hive, std::wstring name, std::u16string_view command, DWORD type = REG_SZ) {
        // The name is recorded before the write, so a write that fails partway is still cleaned
        // up.
        created_.push_back(name);
        return set_value(hive, kRunKeyPath, name, type, reg_string(command));
    }
    // Writes under the approval key with the raw type and bytes given, so tests can set up short,
    // empty or non-binary approval values.
    bool add_approval(Hive hive, std::wstring name, DWORD type, std::string data) {
        created_.push_back(name);
        return set_value(hive, kApprovalKeyPath, name, type, data);
    }
    // Only this test's entries, in the order listed.
    static std::vector<StartupItem> ours(std::vector<StartupItem> items) {
        // Keeps only names starting with "qv-" in any case, after full lower-casing, so values
        // already present on the machine do not disturb the expected lists; the listing order is
        // kept.
        std::erase_if(items, [](const StartupItem& i) {
            return !qv::text::lower_case_full(i.name).starts_with("qv-");
        });
        return items;
    }
    std::vector<StartupItem> collect(const std::string& appdata = {}) {
        // The environment holds APPDATA only when one is given, so the startup folder is found
        // only in tests that build one.
        qv::testing::FakeEnvironment env(
            appdata.empty() ? std::map<std::string, std::string>{}
                            : std::map<std::string, std::string>{{"APPDATA", appdata}});
        return ours(qv::care::collect_startup_items(qv::platform::system_registry(), env,
                                                    qv::platform::system_file_system()));
    }

    std::vector<std::wstring> created_;
};

// Seven values are written; the name holding the lone surrogate 0xD800 has no UTF-8 form and must
// come back as the single skipped value.
TEST_F(Win32Registry, EnumeratesRawDataAndSkipsNamesThatAreNotUnicode) {
    const std::string sz = reg_string(u"C:\\Tools\\app.exe");
    // The "c" leaves the data an odd number of bytes, which the listing must return unchanged.
    const std::string odd = reg_string(u"ab", false) + "c";
    ASSERT_TRUE(set_value(Hive::current_user, kScratch, L"sz", REG_SZ, sz));
    ASSERT_TRUE(set_value(Hive::current_user, kScratch, L"bad\xD800name", REG_SZ, sz));
    ASSERT_TRUE(set_value(Hive::current_user, kScratch, L"\u00DCbersicht", REG_EXPAND_SZ,
                          reg_string(u"%ProgramFiles%\\\u00DC.exe")));
    ASSERT_TRUE(
        set_value(Hive::current_user, kScratch, L"multi", REG_MULTI_SZ, reg_string(u"a\0b\0"sv)));
    ASSERT_TRUE(set_value(Hive::current_user, kScratch, L"dword", REG_DWORD, "\x01\0\0\0"sv));
    ASSERT_TRUE(set_value(Hive::current_user, kScratch, L"odd", REG_SZ, odd));
    ASSERT_TRUE(set_value(Hive::current_user, kScratch, L"", REG_SZ, reg_string(u"default")));

    auto key =
        qv::platform::system_registry().open(Hive::current_user, kScratch, qv::platform::kKeyRead);
    ASSERT_TRUE(key.has_value()) << key.error().text;
    std::vector<std::string> seen;
    int skipped = 0;
    // The bound of 100 stops the loop even if the end of the values is never reported.
    for (std::uint32_t i = 0; i < 100; ++i) {
        auto entry = (*key)->value_at(i);
        if (std::holds_alternative<qv::platform::EndOfValues>(entry)) break;
        ASSERT_FALSE(std::holds_alternative<qv::platform::EnumerationFailed>(entry)) << i;
        if (std::holds_alternative<qv::platform::SkippedValue>(entry)) {
            ++skipped;
            continue;
        }
        const auto& v = std::get<RegistryValue>(entry);
        // The types show up as their numbers: 1 for REG_SZ, 2 for REG_EXPAND_SZ, 4 for REG_DWORD
        // and 7 for REG_MULTI_SZ. The default value has an empty name, so it reads as "/1/...".
        seen.push_back(v.name + "/" + std::to_string(v.type) + "/" + v.data);
    }
    EXPECT_EQ(skipped, 1);
    EXPECT_THAT(seen, ::testing::UnorderedElementsAre("sz/1/" + sz,
                                                      "\xC3\x9C"
                                                      "bersicht/2/" +
                                                          reg_string(u"%ProgramFiles%\\\u00DC.exe"),
                                                      "multi/7/" + reg_string(u"a\0b\0"sv),
                                                      "dword/4/\x01\0\0\0"s, "odd/1/" + odd,
                                                      "/1/" + reg_string(u"default")));

    // Reading by the UTF-8 name finds the value written under the wide name, so names convert the
    // same way in both directions.
    const auto read = (*key)->read(
        "\xC3\x9C"
        "bersicht");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->type, 2u);
    const auto missing = (*key)->read("nothing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing.error().text, qv::platform::describe_os_error(ERROR_FILE_NOT_FOUND));
}

TEST_F(Win32Registry, AKeyDeletedWhileOpenFailsAsAWholeAndIsNotSkippedValueByValue) {
    ASSERT_TRUE(set_value(Hive::current_user, kScratch, L"a", REG_SZ, reg_string(u"a.exe")));
    ASSERT_TRUE(set_value(Hive::current_user, kScratch, L"b", REG_SZ, reg_string(u"b.exe")));
    auto key =
        qv::platform::system_registry().open(Hive::current_user, kScratch, qv::platform::kKeyRead);
    ASSERT_TRUE(key.has_value()) << key.error().text;
    // Counted while the key still exists, so the failures after the delete come from the deletion
    // and not from an empty key.
    EXPECT_EQ((*key)->value_count(), 2u);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Quorvanel Tests"), ERROR_SUCCESS);

    // Once the key is gone, the count fails with ERROR_KEY_DELETED, and every index, including
    // index 2 past the old count, gives EnumerationFailed rather than a skip or an end.
    const auto count = (*key)->value_count();
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().code, ERROR_KEY_DELETED);
    for (std::uint32_t i = 0; i < 3; ++i)
        EXPECT_TRUE(std::holds_alternative<qv::platform::EnumerationFailed>((*key)->value_at(i)))
            << i;
}

TEST_F(Win32Registry, OpeningAMissingKeyFailsAndCreatesNothing) {
    const std::string path = kScratch + "\\Absent";
    // Neither read nor read-write access may create the key; the check after the loop covers both
    // opens.
    for (const auto access : {qv::platform::kKeyRead, qv::platform::kKeyReadWrite}) {
        const auto key = qv::platform::system_registry().open(Hive::current_user, path, access);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().code, ERROR_FILE_NOT_FOUND);
        EXPECT_THAT(key.error().text, ::testing::EndsWith(" (os error 2)"));
    }
    EXPECT_FALSE(key_exists(Hive::current_user, path));
}

TEST_F(Win32Registry, WritesBinaryValuesThroughAKeyOpenedForWriting) {
    ASSERT_TRUE(set_value(Hive::current_user, kScratch, L"v", REG_DWORD, "\x02\0\0\0"sv));
    auto key = qv::platform::system_registry().open(Hive::current_user, kScratch,
                                                    qv::platform::kKeyReadWrite);
    ASSERT_TRUE(key.has_value()) << key.error().text;
    // The existing REG_DWORD value is overwritten with five REG_BINARY bytes, so the write
    // replaces the type as well as the data.
    ASSERT_TRUE((*key)->write("v", qv::platform::kRegBinary, "\x03\0\0\0\x09"sv));
    EXPECT_EQ(raw_value(Hive::current_user, kScratch, "v"),
              (std::pair<DWORD, std::string>{REG_BINARY, "\x03\0\0\0\x09"s}));
}

TEST_F(Win32Registry, ListsAndSwitchesRunEntriesOfTheUser) {
    // The placeholder makes sure the approval key exists; without it the entries could not be
    // switched.
    ASSERT_TRUE(set_value(Hive::current_user, kApprovalKeyPath, L"qv-placeholder", REG_BINARY,
                          with_state(2, 12)));
    created_.push_back(L"qv-placeholder");
    ASSERT_TRUE(add_run(Hive::current_user, L"qv-App", u"C:\\Tools\\app.exe"));
    ASSERT_TRUE(
        add_run(Hive::current_user, L"qv-\u00DCbersicht", u"C:\\Programme\\\u00DCbersicht.exe"));
    ASSERT_TRUE(add_run(Hive::current_user, L"qv-Expand", u"%ProgramFiles%\\x.exe", REG_EXPAND_SZ));
    ASSERT_TRUE(add_run(Hive::current_user, L"qv-Multi", u"a\0b\0"sv, REG_MULTI_SZ));
    ASSERT_TRUE(
        add_approval(Hive::current_user, L"qv-\u00DCbersicht", REG_BINARY, with_state(3, 12)));

    // qv-Multi, a REG_MULTI_SZ value, is left out of the listing; qv-Expand keeps its text
    // unexpanded, and the Übersicht entry reads off because its approval's first byte is 3.
    auto items = collect();
    std::vector<std::string> got;
    for (const auto& i : items)
        got.push_back(i.name + " | " + i.command + " | " + (i.enabled ? "on" : "off"));
    EXPECT_THAT(got, ::testing::ElementsAre("qv-App | C:\\Tools\\app.exe | on",
                                            "qv-Expand | %ProgramFiles%\\x.exe | on",
                                            "qv-\xC3\x9C"
                                            "bersicht | C:\\Programme\\\xC3\x9C"
                                            "bersicht.exe | off"));
    for (const auto& i : items) EXPECT_EQ(i.location, kHkcuRun);

    auto& reg = qv::platform::system_registry();
    // qv-App has no approval value yet, so disabling it writes a fresh 12-byte value whose first
    // byte is 3.
    ASSERT_TRUE(qv::care::set_startup_approval(reg, "qv-App", false, kHkcuRun));
    EXPECT_EQ(raw_value(Hive::current_user, kApprovalKeyPath, "qv-App"),
              (std::pair<DWORD, std::string>{REG_BINARY, with_state(3, 12)}));
    // The listing is sorted, so index 0 stays qv-App whether it is enabled or not.
    EXPECT_FALSE(collect()[0].enabled);
    ASSERT_TRUE(qv::care::set_startup_approval(reg, "qv-App", true, kHkcuRun));
    EXPECT_TRUE(collect()[0].enabled);
    // The Run value itself is never touched.
    EXPECT_EQ(raw_value(Hive::current_user, kRunKeyPath, "qv-App"),
              (std::pair<DWORD, std::string>{REG_SZ, reg_string(u"C:\\Tools\\app.exe")}));
}

TEST_F(Win32Registry, ANameHoldingANulIsReadAndSwitchedWholeAndItsNamesakeIsUntouched) {
    // The wide and UTF-8 names hold the same 14 characters, the embedded NUL included; the
    // explicit length keeps the part after the NUL.
    const std::wstring hidden(L"qv-hide\0hidden", 14);
    const std::string hidden_name("qv-hide\0hidden", 14);
    const std::string namesake_approval = "\x03\0\0\0\x11\x22\x33\x44\x55\x66\x77\x7f"s;
    ASSERT_TRUE(add_run(Hive::current_user, L"qv-hide", u"visible.exe"));
    created_.push_back(hidden);
    ASSERT_TRUE(set_counted_value(Hive::current_user, kRunKeyPath, hidden, REG_SZ,
                                  reg_string(u"hidden.exe")));
    // The namesake's approval has first byte 3, so the namesake lists as off.
    ASSERT_TRUE(add_approval(Hive::current_user, L"qv-hide", REG_BINARY, namesake_approval));

    const auto listed = [&] {
        std::vector<std::string> got;
        for (const auto& i : collect())
            got.push_back(i.name + " | " + i.command + " | " + (i.enabled ? "on" : "off"));
        return got;
    };
    // The hidden entry has no approval of its own: it is enabled, whatever its namesake holds.
    EXPECT_THAT(listed(), ::testing::ElementsAre("qv-hide | visible.exe | off",
                                                 hidden_name + " | hidden.exe | on"));

    auto& reg = qv::platform::system_registry();
    // The switch writes to the whole counted name and not to the part before the NUL, as the raw
    // read under the counted name shows.
    ASSERT_TRUE(qv::care::set_startup_approval(reg, hidden_name, false, kHkcuRun));
    EXPECT_EQ(raw_counted_value(Hive::current_user, kApprovalKeyPath, hidden),
              (std::pair<DWORD, std::string>{REG_BINARY, with_state(3, 12)}));
    EXPECT_THAT(listed(), ::testing::ElementsAre("qv-hide | visible.exe | off",
                                                 hidden_name + " | hidden.exe | off"));
    ASSERT_TRUE(qv::care::set_startup_approval(reg, hidden_name, true, kHkcuRun));
    EXPECT_EQ(raw_counted_value(Hive::current_user, kApprovalKeyPath, hidden),
              (std::pair<DWORD, std::string>{REG_BINARY, with_state(2, 12)}));
    EXPECT_THAT(listed(), ::testing::ElementsAre("qv-hide | visible.exe | off",
                                                 hidden_name + " | hidden.exe | on"));

    // The namesake's approval and both Run values are as they were.
    EXPECT_EQ(raw_value(Hive::current_user, kApprovalKeyPath, "qv-hide"),
              (std::pair<DWORD, std::string>{REG_BINARY, namesake_approval}));
    EXPECT_EQ(raw_value(Hive::current_user, kRunKeyPath, "qv-hide"),
              (std::pair<DWORD, std::string>{REG_SZ, reg_string(u"visible.exe")}));
    EXPECT_EQ(raw_counted_value(Hive::current_user, kRunKeyPath, hidden),
              (std::pair<DWORD, std::string>{REG_SZ, reg_string(u"hidden.exe")}));

    // Through the registry layer itself: a missing counted name is not its namesake, and a key
    // opened for reading refuses the write with the system's own error.
    auto key = reg.open(Hive::current_user, kApprovalKeyPath, qv::platform::kKeyRead);
    ASSERT_TRUE(key.has_value()) << key.error().text;
    // "qv-hide\0other" shares its leading part with the existing namesake, yet it is not found, so
    // lookups compare the whole name.
    const auto missing = (*key)->read(std::string("qv-hide\0other", 13));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing.error().text, qv::platform::describe_os_error(ERROR_FILE_NOT_FOUND));
    // The key was opened only for reading, and the system refuses the write; the value still holds
    // the state from the last switch.
    const auto refused = (*key)->write(hidden_name, REG_BINARY, "\x02"sv);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ERROR_ACCESS_DENIED);
    EXPECT_EQ(raw_counted_value(Hive::current_user, kApprovalKeyPath, hidden),
              (std::pair<DWORD, std::string>{REG_BINARY, with_state(2, 12)}));
}

TEST_F(Win32Registry, ALongApprovalValueUnderACountedNameIsReadWhole) {
    // Longer than the first buffer the native read offers, so it asks again with the size told.
    const std::wstring hidden(L"qv-long\0x", 9);
    // The first byte is the state and the other 2999 bytes are filler that must survive the switch
    // unchanged.
    std::string stamp(3000, '\x5a');
    stamp[0] = 2;
    ASSERT_TRUE(add_run(Hive::current_user, L"qv-long", u"visible.exe"));
    created_.push_back(hidden);
    ASSERT_TRUE(set_counted_value(Hive::current_user, kApprovalKeyPath, hidden, REG_BINARY, stamp));

    auto key = qv::platform::system_registry().open(Hive::current_user, kApprovalKeyPath,
                                                    qv::platform::kKeyReadWrite);
    ASSERT_TRUE(key.has_value()) << key.error().text;
    // The name passes through narrow and back with its NUL, and the returned name must still be 9
    // bytes long.
    const auto read = (*key)->read(qv::text::narrow(hidden));
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(read->type, REG_BINARY);
    EXPECT_EQ(read->data, stamp);
    EXPECT_EQ(read->name, std::string("qv-long\0x", 9));

    ASSERT_TRUE(qv::care::set_startup_approval(qv::platform::system_registry(),
                                               qv::text::narrow(hidden), false, kHkcuRun));
    // Disabling changes only the first byte, so the expected value is the same 3000 bytes with
    // byte 0 set to 3.
    stamp[0] = 3;
    EXPECT_EQ(raw_counted_value(Hive::current_user, kApprovalKeyPath, hidden),
              (std::pair<DWORD, std::string>{REG_BINARY, stamp}));
    // Nothing may be written under the part of the name before the NUL.
    EXPECT_FALSE(raw_value(Hive::current_user, kApprovalKeyPath, "qv-long").has_value());
}

TEST_F(Win32Registry, ApprovalValuesKeepTheirBytesAndShortOnesAreWidened) {
    // Bytes after the first are arbitrary and must come back as they were.
    const std::string stamp = "\x02\0\0\0\x11\x22\x33\x44\x55\x66\x77\x7f"s;
    struct Case {
        const wchar_t* name;
        DWORD type;
        std::string old;
        std::string written;
    } cases[] = {
        {L"qv-Stamp", REG_BINARY, stamp, "\x03\0\0\0\x11\x22\x33\x44\x55\x66\x77\x7f"s},
        {L"qv-Dword", REG_DWORD, "\x02\x05\x06\x07"s, "\x03\x05\x06\x07"s},
        {L"qv-Short", REG_BINARY, "\x02\x09"s, "\x03\x09\0\0\0\0\0\0\0\0\0\0"s},
        {L"qv-Empty", REG_BINARY, ""s, with_state(3, 12)},
    };
    auto& reg = qv::platform::system_registry();
    for (const auto& c : cases) {
        const std::string name = qv::text::narrow(c.name);
        ASSERT_TRUE(add_run(Hive::current_user, c.name, u"x.exe"));
        ASSERT_TRUE(add_approval(Hive::current_user, c.name, c.type, c.old));
        ASSERT_TRUE(qv::care::set_startup_approval(reg, name, false, kHkcuRun)) << name;
        EXPECT_EQ(raw_value(Hive::current_user, kApprovalKeyPath, name),
                  (std::pair<DWORD, std::string>{REG_BINARY, c.written}))
            << name;
    }
    // Every case was disabled above, so no entry of this test may list as enabled.
    for (const auto& i : collect()) EXPECT_FALSE(i.enabled) << i.name;
}

TEST_F(Win32Registry, WithoutAnApprovalKeyEntriesAreEnabledAndCannotBeSwitched) {
    ASSERT_TRUE(add_run(Hive::current_user, L"qv-App", u"a.exe"));
    // Only this prefix's key goes; the next test that needs it makes it again.
    RegDeleteTreeW(HKEY_CURRENT_USER, wide(kApprovalKeyPath).c_str());
    ASSERT_FALSE(key_exists(Hive::current_user, kApprovalKeyPath));

    const auto items = collect();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].enabled);
    EXPECT_EQ(
        qv::care::set_startup_approval(qv::platform::system_registry(), "qv-App", false, kHkcuRun),
        std::unexpected("Cannot open StartupApproved key: " +
                        qv::platform::describe_os_error(ERROR_FILE_NOT_FOUND)));
    // TearDown's counted deletes recreate this key, which later tests rely on.
    EXPECT_FALSE(key_exists(Hive::current_user, kApprovalKeyPath));
}

TEST_F(Win32Registry, LowerCaseHiveAndFolderLocationsAreRefused) {
    ASSERT_TRUE(add_run(Hive::current_user, L"qv-App", u"a.exe"));
    // A hive prefix in lower case and a startup-folder path both get the folder refusal, and
    // nothing is written to the approval key.
    for (const std::string& location :
         {"hkcu\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"s,
          "C:\\users\\me\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"s}) {
        EXPECT_EQ(qv::care::set_startup_approval(qv::platform::system_registry(), "qv-App", false,
                                                 location),
                  std::unexpected("Cannot toggle startup folder items from here."s));
    }
    EXPECT_FALSE(raw_value(Hive::current_user, kApprovalKeyPath, "qv-App").has_value());
}

TEST_F(Win32Registry, BothHivesAndTheFolderSortTogether) {
    ASSERT_TRUE(set_value(Hive::current_user, kApprovalKeyPath, L"qv-placeholder", REG_BINARY,
                          with_state(2, 12)));
    created_.push_back(L"qv-placeholder");
    ASSERT_TRUE(add_run(Hive::current_user, L"qv-Alpha", u"user-alpha.exe"));
    ASSERT_TRUE(add_run(Hive::current_user, L"qv-beta", u"user-beta.exe"));
    ASSERT_TRUE(add_run(Hive::current_user, L"qv-Shared", u"user-shared.exe"));
    // If any machine-hive write fails the test is skipped; the names already recorded are still
    // removed in TearDown.
    if (!add_run(Hive::local_machine, L"qv-ALPHA", u"machine-alpha.exe") ||
        !add_run(Hive::local_machine, L"qv-Shared", u"machine-shared.exe") ||
        !set_value(Hive::local_machine, kApprovalKeyPath, L"qv-placeholder", REG_BINARY,
                   with_state(2, 12))) {
        GTEST_SKIP() << "this Wine refuses writes to the machine's hive";
    }
    qv::testing::TempFolder appdata;
    const auto folder = appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
    qv::testing::write_file(folder / "qv-alpha", 1);

    const auto items = collect(appdata.text());
    std::vector<std::string> got;
    for (const auto& i : items) got.push_back(i.name + " | " + i.location.substr(0, 4));
    // Names that are equal apart from case stay together, with the user's entry first, then the
    // machine's, then the folder's; the folder entry's location begins with the APPDATA path.
    EXPECT_THAT(
        got, ::testing::ElementsAre("qv-Alpha | HKCU", "qv-ALPHA | HKLM",
                                    "qv-alpha | " + appdata.text().substr(0, 4), "qv-beta | HKCU",
                                    "qv-Shared | HKCU", "qv-Shared | HKLM"));
    EXPECT_EQ(items[2].source, "folder");
    EXPECT_EQ(items[2].command, qv::testing::to_text(folder / "qv-alpha"));

    // The location picks the hive, so only the machine's approval key gets a value for qv-Shared.
    ASSERT_TRUE(qv::care::set_startup_approval(qv::platform::system_registry(), "qv-Shared", false,
                                               kHklmRun));
    EXPECT_TRUE(raw_value(Hive::local_machine, kApprovalKeyPath, "qv-Shared").has_value());
    EXPECT_FALSE(raw_value(Hive::current_user, kApprovalKeyPath, "qv-Shared").has_value());
    const auto after = collect(appdata.text());
    // In the sorted list, index 4 is the user's qv-Shared, which stays enabled, and index 5 is the
    // machine's, which is now off.
    EXPECT_TRUE(after[4].enabled);
    EXPECT_FALSE(after[5].enabled);
}

}  // namespace
