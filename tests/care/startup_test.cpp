/*
 * Tests the startup-item reader and switcher in qv::care against fake registry, environment and
 * file system objects, plus one real temporary folder. Run key entries are read through
 * read_run_key, and each one's enabled state comes from a StartupApproved value in the same hive.
 * set_startup_approval writes that value back, and several tests read again after writing to check
 * the round trip. read_startup_folder lists the folder under APPDATA, and collect_startup_items
 * merges both hives and the folder, then sorts them with sort_startup_items. The fakes record
 * opens, writes and enumeration calls, so tests can check access masks and that reads write
 * nothing.
 */
#include "care/startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_registry.hpp"
#include "folder_fixtures.hpp"

namespace {

using namespace std::literals;
using Json = nlohmann::ordered_json;
using qv::care::kApprovalKeyPath;
using qv::care::kRunKeyPath;
using qv::care::StartupItem;
using qv::platform::Hive;
using qv::platform::join_path;
using qv::platform::kRegBinary;
using qv::platform::kRegDword;
using qv::platform::kRegExpandSz;
using qv::platform::kRegMultiSz;
using qv::platform::kRegSz;
using qv::platform::RegistryValue;
using qv::testing::FakeEnvironment;
using qv::testing::FakeFileSystem;
using qv::testing::FakeNode;
using qv::testing::FakeRegistry;
using qv::testing::reg_string;
using qv::testing::RegistryWrite;
using qv::testing::TempFolder;
using Open = std::tuple<Hive, std::string, std::uint32_t>;
namespace stdfs = std::filesystem;

// Expected location strings for items from each hive's Run key; set_startup_approval later picks
// the hive from the first four characters of such a location.
const std::string kHkcuRun = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kHklmRun = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Builds raw bytes from small ints, each narrowed to char, so a value such as 0x82 keeps its bit
// pattern.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (const int b : list) out.push_back(static_cast<char>(b));
    return out;
}

// Zero-filled value of size bytes whose first byte is the approval state; for example,
// with_state(3, 12) is 3 followed by eleven zeros. size must be at least 1 for out[0] to exist.
std::string with_state(char state, std::size_t size) {
    std::string out(size, '\0');
    out[0] = state;
    return out;
}

// Reads the current user's Run key under the HKCU label, which becomes the prefix of each item's
// location.
std::vector<StartupItem> read_user(FakeRegistry& reg) {
    return qv::care::read_run_key(reg, Hive::current_user, "HKCU", kRunKeyPath);
}

// Environment holding just APPDATA, the base that read_startup_folder builds the startup folder
// path from.
FakeEnvironment appdata_env(std::string appdata) {
    return FakeEnvironment(std::map<std::string, std::string>{{"APPDATA", std::move(appdata)}});
}

// Expected startup folder below appdata, built with the platform's join_path so that separators
// match the items' paths.
std::string startup_folder(const std::string& appdata) {
    return join_path(appdata, {"Microsoft", "Windows", "Start Menu", "Programs", "Startup"});
}

// name, command, location, enabled and source of each item, for whole-list comparisons.
std::vector<std::string> describe(const std::vector<StartupItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) {
        // enabled prints as on/off, so a mismatch in any one field is readable in the gtest
        // failure output.
        out.push_back(i.name + " | " + i.command + " | " + i.location + " | " +
                      (i.enabled ? "on" : "off") + " | " + i.source);
    }
    return out;
}

// Only REG_SZ and REG_EXPAND_SZ give an item. Their UTF-16 data becomes UTF-8 with NULs trimmed
// from both ends, so interior NULs, blanks and unexpanded %vars% survive. A lone surrogate becomes
// U+FFFD and a trailing odd byte is dropped.
TEST(RunKey, StringValuesBecomeCommandsAndOtherTypesNoItem) {
    struct Case {
        const char* what;
        std::uint32_t type;
        std::string data;
        std::optional<std::string> command;  // none: no item
    } cases[] = {
        {"REG_SZ with its NUL", kRegSz, reg_string(u"C:\\Tools\\app.exe"), "C:\\Tools\\app.exe"},
        {"REG_SZ without a NUL", kRegSz, reg_string(u"C:\\a.exe", false), "C:\\a.exe"},
        {"non-ASCII", kRegSz, reg_string(u"C:\\Programme\\\u00DCbersicht.exe"),
         "C:\\Programme\\\xC3\x9C"
         "bersicht.exe"},
        {"outside the basic plane", kRegSz, reg_string(u"\U0001F600.exe"), "\xF0\x9F\x98\x80.exe"},
        {"REG_EXPAND_SZ stays unexpanded", kRegExpandSz, reg_string(u"%ProgramFiles%\\x.exe"),
         "%ProgramFiles%\\x.exe"},
        {"NULs go at both ends only", kRegSz, reg_string(u"\0\0a\0b\0"sv), "a\0b"s},
        {"blanks stay", kRegSz, reg_string(u"  x.exe \t"), "  x.exe \t"},
        {"only NULs", kRegSz, reg_string(u"\0\0"sv), ""},
        {"empty data", kRegSz, "", ""},
        {"an unpaired surrogate becomes U+FFFD", kRegSz,
         reg_string(u"a\xD800"
                    u"b"),
         "a\xEF\xBF\xBD"
         "b"},
        {"an odd last byte is dropped", kRegSz, reg_string(u"ab", false) + "c", "ab"},
        {"REG_MULTI_SZ", kRegMultiSz, reg_string(u"a\0b\0"sv), std::nullopt},
        {"REG_DWORD", kRegDword, bytes({1, 0, 0, 0}), std::nullopt},
        {"REG_BINARY", kRegBinary, reg_string(u"x.exe"), std::nullopt},
        {"REG_NONE", 0, reg_string(u"x.exe"), std::nullopt},
    };
    // Each case gets a fresh registry with one value named Entry, so no case can leak into the
    // next.
    for (const auto& c : cases) {
        FakeRegistry reg;
        reg.key(Hive::current_user, kRunKeyPath).values = {{"Entry", c.type, c.data}};
        const auto items = read_user(reg);
        // The REG_BINARY and REG_NONE cases hold valid string data, which shows that the type
        // alone decides that no item is made.
        if (!c.command) {
            EXPECT_TRUE(items.empty()) << c.what;
            continue;
        }
        // ASSERT stops the case before items[0] is read from an empty list.
        ASSERT_EQ(items.size(), 1u) << c.what;
        EXPECT_EQ(items[0].command, *c.command) << c.what;
        EXPECT_EQ(items[0].name, "Entry") << c.what;
        // The location is the HKCU label joined to the Run path, and the item is enabled because
        // this hive has no approval key.
        EXPECT_EQ(items[0].location, kHkcuRun) << c.what;
        EXPECT_EQ(items[0].source, "registry") << c.what;
        EXPECT_TRUE(items[0].enabled) << c.what;
    }
}

// Items come out in the key's enumeration order, not sorted. Index 1 ("broken") cannot be
// enumerated and is skipped without ending the listing. The unnamed default value becomes an item
// with an empty name, and the DWORD gives none.
TEST(RunKey, KeepsEnumerationOrderSkipsUnreadableValuesAndNamesTheDefaultValueEmpty) {
    FakeRegistry reg;
    auto& run = reg.key(Hive::local_machine, kRunKeyPath);
    run.values = {{"zeta", kRegSz, reg_string(u"z.exe")},
                  {"broken", kRegSz, reg_string(u"b.exe")},
                  {"", kRegSz, reg_string(u"default.exe")},
                  {"count", kRegDword, bytes({1, 0, 0, 0})},
                  {"\xC3\x9C"
                   "bersicht",
                   kRegExpandSz, reg_string(u"\u00FC.exe")}};
    // Marks index 1 as failing to enumerate, so the listing must step over it and still reach
    // indexes 2 to 4.
    run.unenumerable = {1};
    const auto items = qv::care::read_run_key(reg, Hive::local_machine, "HKLM", kRunKeyPath);
    // Expected order is zeta, the unnamed entry, then the UTF-8 named one, whose UTF-16 data is
    // converted to UTF-8.
    EXPECT_THAT(describe(items),
                ::testing::ElementsAre("zeta | z.exe | " + kHklmRun + " | on | registry",
                                       " | default.exe | " + kHklmRun + " | on | registry",
                                       "\xC3\x9C"
                                       "bersicht | \xC3\xBC.exe | " +
                                           kHklmRun + " | on | registry"));
}

// Each case bends the fake key's answers and checks both the names listed and the number of
// value_at calls, proving the listing stops. A key failure stops at that index after listing the
// values before it, so fails_from 2 gives a and b with 3 calls. A key that never ends is cut off
// at its count plus 64. A key ending early costs one call past its last value. Values beyond the
// reported count are still listed, and a failed count means no calls at all.
TEST(RunKey, AlwaysFinishesWhateverTheKeyAnswers) {
    using qv::testing::FakeKeyData;
    struct Case {
        const char* what;
        void (*shape)(FakeKeyData&);
        std::vector<std::string> names;
        std::uint32_t enumerations;  // value_at calls the listing made
    } cases[] = {
        {"every index fails as the key's own failure (deleted while open)",
         [](FakeKeyData& k) { k.fails_from = 0; },
         {},
         1},
        {"the key fails after two values", [](FakeKeyData& k) { k.fails_from = 2; }, {"a", "b"}, 3},
        {"the key never says it ends: stops past its count and a margin",
         [](FakeKeyData& k) { k.never_ends = true; },
         {"a", "b", "c", "d"},
         4 + 64},
        {"every value is skipped and the key never ends",
         [](FakeKeyData& k) {
             // Every index is both unenumerable and never-ending, so skipped values alone must not
             // keep the loop going past count plus 64.
             k.never_ends = true;
             k.unenumerable = {0, 1, 2, 3};
         },
         {},
         4 + 64},
        {"the key ends before its count",
         [](FakeKeyData& k) { k.reported_count = 9; },
         {"a", "b", "c", "d"},
         5},
        {"values added after the count was read are listed",
         [](FakeKeyData& k) { k.reported_count = 1; },
         {"a", "b", "c", "d"},
         5},
        {"a key that cannot give its count lists nothing",
         [](FakeKeyData& k) {
             // The count query fails; an expected enumeration count of 0 shows the listing gives
             // up before asking for any value.
             k.count_error = qv::platform::OsError{1018, "deleted"};
         },
         {},
         0},
    };
    for (const auto& c : cases) {
        FakeRegistry reg;
        auto& run = reg.key(Hive::current_user, kRunKeyPath);
        // Every case starts from the same four values a to d, then shape changes how the key
        // answers.
        for (const char* name : {"a", "b", "c", "d"}) run.values.push_back({name, kRegSz, "x"});
        c.shape(run);
        std::vector<std::string> names;
        for (const auto& item : read_user(reg)) names.push_back(item.name);
        EXPECT_EQ(names, c.names) << c.what;
        // run is a reference into reg, so its counter reflects the calls made by read_user.
        EXPECT_EQ(run.enumerations, c.enumerations) << c.what;
    }
}

// First the approval key exists but the Run key does not, which gives nothing. With a Run key,
// exactly two opens happen, Run first and StartupApproved second, both with mask 0x20019, and
// nothing is written.
TEST(RunKey, OpensBothKeysForReadingOnlyAndAMissingRunKeyGivesNothing) {
    FakeRegistry reg;
    reg.key(Hive::current_user, kApprovalKeyPath);
    EXPECT_TRUE(read_user(reg).empty());

    reg.key(Hive::current_user, kRunKeyPath).values = {{"a", kRegSz, reg_string(u"a.exe")}};
    // Clears the opens logged by the first read, so only the second read's opens are compared.
    reg.opens.clear();
    ASSERT_EQ(read_user(reg).size(), 1u);
    EXPECT_THAT(reg.opens, ::testing::ElementsAre(
                               Open{Hive::current_user, std::string(kRunKeyPath), 0x20019},
                               Open{Hive::current_user, std::string(kApprovalKeyPath), 0x20019}));
    EXPECT_TRUE(reg.writes.empty());
}

// Pins how a StartupApproved value is read. A missing value, an unreadable one, or one shorter
// than 4 bytes leaves the item enabled. From 4 bytes on, the first byte decides: among the bytes
// tried, only 2 means enabled, while 0, 3, 6 and 0x82 mean disabled. The value's registry type
// plays no part.
TEST(RunKey, ApprovalValueDecidesTheSwitch) {
    struct Case {
        const char* what;
        std::optional<RegistryValue> approval;  // none: no value of that name
        bool unreadable;
        bool enabled;
    } cases[] = {
        {"no approval value", std::nullopt, false, true},
        {"unreadable value", RegistryValue{"App", kRegBinary, with_state(3, 12)}, true, true},
        {"empty value", RegistryValue{"App", kRegBinary, ""}, false, true},
        {"1 byte of 3", RegistryValue{"App", kRegBinary, bytes({3})}, false, true},
        {"2 bytes", RegistryValue{"App", kRegBinary, bytes({3, 0})}, false, true},
        {"3 bytes", RegistryValue{"App", kRegBinary, bytes({3, 0, 0})}, false, true},
        {"4 bytes, first 3", RegistryValue{"App", kRegBinary, bytes({3, 0, 0, 0})}, false, false},
        {"12 bytes, first 2", RegistryValue{"App", kRegBinary, with_state(2, 12)}, false, true},
        {"12 bytes, first 3", RegistryValue{"App", kRegBinary, with_state(3, 12)}, false, false},
        {"12 bytes, first 0", RegistryValue{"App", kRegBinary, with_state(0, 12)}, false, false},
        {"12 bytes, first 6", RegistryValue{"App", kRegBinary, with_state(6, 12)}, false, false},
        {"12 bytes, first 0x82", RegistryValue{"App", kRegBinary, with_state('\x82', 12)}, false,
         false},
        {"any type counts: REG_DWORD 2", RegistryValue{"App", kRegDword, bytes({2, 0, 0, 0})},
         false, true},
        {"any type counts: REG_SZ", RegistryValue{"App", kRegSz, reg_string(u"off")}, false, false},
        {"another name's value", RegistryValue{"Other", kRegBinary, with_state(3, 12)}, false,
         true},
    };
    for (const auto& c : cases) {
        FakeRegistry reg;
        reg.key(Hive::current_user, kRunKeyPath).values = {{"App", kRegSz, reg_string(u"a.exe")}};
        auto& approval = reg.key(Hive::current_user, kApprovalKeyPath);
        // Only a value with the Run entry's name counts; the Other case holds a disabling state
        // under another name, and the item stays enabled.
        if (c.approval) approval.values = {*c.approval};
        // Reading App fails even though its data starts with 3, which would otherwise disable the
        // item.
        if (c.unreadable) approval.unreadable = {"App"};
        const auto items = read_user(reg);
        ASSERT_EQ(items.size(), 1u) << c.what;
        EXPECT_EQ(items[0].enabled, c.enabled) << c.what;
    }
}

// Runs twice: once with no StartupApproved key in the user hive, and once with a key holding a
// disabling value that refuses to open with error 5. Both times every entry is enabled, so the
// open failure is not passed on as an error.
TEST(RunKey, AHiveWithoutAnApprovalKeyHasEveryEntryEnabled) {
    for (const bool refuses : {false, true}) {
        FakeRegistry reg;
        reg.key(Hive::current_user, kRunKeyPath).values = {{"a", kRegSz, reg_string(u"a.exe")},
                                                           {"b", kRegSz, reg_string(u"b.exe")}};
        if (refuses) {
            reg.key(Hive::current_user, kApprovalKeyPath).values = {
                {"a", kRegBinary, with_state(3, 12)}};
            // The key and its disabling value exist but cannot be opened, so a disabled item here
            // would mean the state came from somewhere else.
            reg.open_errors[{Hive::current_user, std::string(kApprovalKeyPath)}] = {
                5, "Access is denied. (os error 5)"};
        }
        // The other hive's approval key does not count for this one.
        reg.key(Hive::local_machine, kApprovalKeyPath).values = {
            {"a", kRegBinary, with_state(3, 12)}};
        const auto items = read_user(reg);
        ASSERT_EQ(items.size(), 2u);
        EXPECT_TRUE(items[0].enabled && items[1].enabled) << refuses;
    }
}

// Writing sets the first byte to 3 for off and 2 for on, and always writes REG_BINARY. Values of 4
// bytes or more keep their length and other bytes. Missing, unreadable or empty values become 12
// bytes with zeros after the state byte. Values of 1 to 3 bytes are padded with zeros to 12,
// keeping their old bytes after the state.
TEST(SetStartupApproval, WritesTheStateByteAsBinaryAndKeepsTheOtherBytes) {
    // An old enabled value with nonzero trailing bytes, so the expected output shows only the
    // first byte changing.
    const std::string stamp = bytes({3, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x7f});
    struct Case {
        const char* what;
        std::optional<RegistryValue> old;
        bool unreadable;
        bool enabled;
        std::string written;
    } cases[] = {
        {"missing, off", std::nullopt, false, false, with_state(3, 12)},
        {"missing, on", std::nullopt, false, true, with_state(2, 12)},
        {"unreadable, off", RegistryValue{"App", kRegBinary, bytes({2, 9, 9, 9, 9})}, true, false,
         with_state(3, 12)},
        {"empty, off", RegistryValue{"App", kRegBinary, ""}, false, false, with_state(3, 12)},
        {"time stamp kept, on", RegistryValue{"App", kRegBinary, stamp}, false, true,
         bytes({2, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x7f})},
        {"REG_DWORD rewritten as binary", RegistryValue{"App", kRegDword, bytes({2, 5, 6, 7})},
         false, false, bytes({3, 5, 6, 7})},
        {"longer than 12 keeps its length", RegistryValue{"App", kRegBinary, with_state(2, 16)},
         false, false, with_state(3, 16)},
        {"4 bytes stay 4", RegistryValue{"App", kRegBinary, bytes({3, 1, 2, 3})}, false, true,
         bytes({2, 1, 2, 3})},
        // Short values are widened to 12 bytes, their old bytes after the state byte.
        {"1 byte, off", RegistryValue{"App", kRegBinary, bytes({2})}, false, false,
         with_state(3, 12)},
        {"3 bytes, off", RegistryValue{"App", kRegBinary, bytes({2, 7, 8})}, false, false,
         bytes({3, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"2 bytes, on", RegistryValue{"App", kRegBinary, bytes({3, 7})}, false, true,
         bytes({2, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        FakeRegistry reg;
        auto& approval = reg.key(Hive::current_user, kApprovalKeyPath);
        if (c.old) approval.values = {*c.old};
        // An unreadable old value is treated as missing: its bytes of 9 do not appear in the
        // expected 12-byte result.
        if (c.unreadable) approval.unreadable = {"App"};
        const auto done = qv::care::set_startup_approval(reg, "App", c.enabled, kHkcuRun);
        ASSERT_TRUE(done.has_value()) << c.what << ": " << done.error();
        // Exactly one write, to the user hive's approval key, under the entry's own name.
        EXPECT_THAT(reg.writes, ::testing::ElementsAre(RegistryWrite{Hive::current_user,
                                                                     std::string(kApprovalKeyPath),
                                                                     "App", kRegBinary, c.written}))
            << c.what;
    }
}

// For each old value shape, switching off, on and off again must read back the same state through
// read_user, which ties the writer's bytes to the reader's rule. For example, a 2-byte old value
// is widened to 12, so the reader, which ignores values under 4 bytes, sees the new state.
TEST(SetStartupApproval, ASwitchReadsBackAsSwitchedWhateverTheOldValue) {
    const std::optional<std::string> olds[] = {
        std::nullopt,     ""s, bytes({2}), bytes({2, 0}), bytes({2, 0, 0}), bytes({2, 0, 0, 0}),
        with_state(2, 12)};
    for (const auto& old : olds) {
        FakeRegistry reg;
        reg.key(Hive::current_user, kRunKeyPath).values = {{"App", kRegSz, reg_string(u"a.exe")}};
        auto& approval = reg.key(Hive::current_user, kApprovalKeyPath);
        if (old) approval.values = {{"App", kRegBinary, *old}};
        const std::string what = old ? std::to_string(old->size()) + " bytes" : "missing";
        // Starting with off matters because every old value here reads as enabled, so a write that
        // changed nothing would fail the first step.
        for (const bool enabled : {false, true, false}) {
            ASSERT_TRUE(qv::care::set_startup_approval(reg, "App", enabled, kHkcuRun)) << what;
            const auto items = read_user(reg);
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items[0].enabled, enabled) << what;
        }
    }
}

// The hive comes from the location's first four characters, compared case-sensitively: HKCU or
// HKLM, whatever follows. Anything else is refused with the folder message before any key is
// opened. That includes lower case, a leading blank, a three-character prefix, the long HKEY_ name
// and folder paths.
TEST(SetStartupApproval, ChoosesTheHiveByTheFirstFourBytesOnly) {
    struct Case {
        std::string location;
        std::optional<Hive> hive;  // none: refused as a folder entry
    } cases[] = {
        {kHkcuRun, Hive::current_user},
        {kHklmRun, Hive::local_machine},
        {"HKCU", Hive::current_user},
        {"HKLMsomething else entirely", Hive::local_machine},
        {"hkcu\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", std::nullopt},
        {"Hklm\\Software", std::nullopt},
        {"HKC", std::nullopt},
        {"", std::nullopt},
        {" HKCU", std::nullopt},
        {"HKEY_CURRENT_USER\\Software", std::nullopt},
        {"C:\\Users\\me\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
         std::nullopt},
        {"/home/me/.config/Microsoft/Windows/Start Menu/Programs/Startup", std::nullopt},
    };
    for (const auto& c : cases) {
        FakeRegistry reg;
        // Both approval keys exist, so an accepted location can succeed in either hive.
        reg.key(Hive::current_user, kApprovalKeyPath);
        reg.key(Hive::local_machine, kApprovalKeyPath);
        const auto done = qv::care::set_startup_approval(reg, "App", false, c.location);
        if (!c.hive) {
            EXPECT_EQ(done,
                      std::unexpected(std::string("Cannot toggle startup folder items from here.")))
                << c.location;
            EXPECT_TRUE(reg.opens.empty()) << c.location;
            EXPECT_TRUE(reg.writes.empty()) << c.location;
            continue;
        }
        EXPECT_TRUE(done.has_value()) << c.location;
        // An accepted switch opens only the chosen hive's approval key, with mask 0x2001F rather
        // than the 0x20019 used for listing.
        EXPECT_THAT(reg.opens,
                    ::testing::ElementsAre(Open{*c.hive, std::string(kApprovalKeyPath), 0x2001F}))
            << c.location;
        ASSERT_EQ(reg.writes.size(), 1u) << c.location;
        EXPECT_EQ(reg.writes[0].hive, *c.hive) << c.location;
    }
}

// The three blocks cover a missing key, a refused open and a failed write. Each error message
// joins a fixed prefix to the system's text, and nothing is created or changed.
TEST(SetStartupApproval, FailuresNameTheSystemErrorAndWriteNothing) {
    {
        FakeRegistry reg;  // no approval key: it is not created
        EXPECT_EQ(qv::care::set_startup_approval(reg, "App", false, kHkcuRun),
                  std::unexpected(std::string("Cannot open StartupApproved key: The system cannot "
                                              "find the file specified. (os error 2)")));
        // keys staying empty shows the failed open did not create the approval key.
        EXPECT_TRUE(reg.keys.empty());
        EXPECT_TRUE(reg.writes.empty());
    }
    {
        FakeRegistry reg;
        reg.key(Hive::local_machine, kApprovalKeyPath);
        // The key exists in the machine hive but refuses to open; kHklmRun is what routes the
        // switch there.
        reg.open_errors[{Hive::local_machine, std::string(kApprovalKeyPath)}] = {
            5, "Access is denied. (os error 5)"};
        EXPECT_EQ(qv::care::set_startup_approval(reg, "App", true, kHklmRun),
                  std::unexpected(std::string(
                      "Cannot open StartupApproved key: Access is denied. (os error 5)")));
        EXPECT_TRUE(reg.writes.empty());
    }
    {
        FakeRegistry reg;
        auto& approval = reg.key(Hive::current_user, kApprovalKeyPath);
        approval.values = {{"App", kRegBinary, with_state(2, 12)}};
        // The open succeeds but the write fails, so the old bytes with state 2 must stay in place.
        approval.writes_fail = true;
        EXPECT_EQ(qv::care::set_startup_approval(reg, "App", false, kHkcuRun),
                  std::unexpected(std::string(
                      "Failed to write StartupApproved: Access is denied. (os error 5)")));
        EXPECT_EQ(approval.values[0].data, with_state(2, 12));
    }
}

// The same entry name sits in both hives, each with an empty approval key. Switching the machine
// item off through its own location must change only that hive.
TEST(SetStartupApproval, TheSameNameInBothHivesIsSwitchedOnlyUnderItsOwn) {
    FakeRegistry reg;
    for (const Hive hive : {Hive::current_user, Hive::local_machine}) {
        reg.key(hive, kRunKeyPath).values = {{"Shared", kRegSz, reg_string(u"s.exe")}};
        reg.key(hive, kApprovalKeyPath);
    }
    FakeEnvironment env;
    FakeFileSystem fs;
    // Without APPDATA the folder adds nothing, and the name tie keeps merge order, with the user
    // hive first.
    auto items = qv::care::collect_startup_items(reg, env, fs);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].location, kHkcuRun);
    EXPECT_EQ(items[1].location, kHklmRun);

    ASSERT_TRUE(qv::care::set_startup_approval(reg, "Shared", false, items[1].location));
    items = qv::care::collect_startup_items(reg, env, fs);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].enabled);
    EXPECT_FALSE(items[1].enabled);
    // The user hive's approval key staying empty shows nothing was written there.
    EXPECT_TRUE(reg.key(Hive::current_user, kApprovalKeyPath).values.empty());
}

// Sorting compares names after full Unicode lower-casing, as UTF-8 bytes, and is stable, so items
// with equal keys keep their input order.
TEST(SortStartupItems, OrdersByFullLowerCaseAsUtf8AndKeepsEqualKeysInOrder) {
    auto item = [](std::string name, std::string source) {
        return StartupItem{std::move(name), "", "", true, std::move(source)};
    };
    struct Case {
        const char* what;
        std::vector<StartupItem> in;
        std::vector<std::string> out;  // name/source
    } cases[] = {
        {"ASCII case folds, ties keep their order",
         {item("Alpha", "u"), item("beta", "u"), item("ALPHA", "m"), item("alpha", "f")},
         {"Alpha/u", "ALPHA/m", "alpha/f", "beta/u"}},
        {"a prefix sorts first",
         {item("Apps", "u"), item("app", "u"), item("", "u")},
         {"/u", "app/u", "Apps/u"}},
        {"letters beyond A to Z fold too",
         {item("\xC3\x89"
               "clair",
               "u"),
          item("zeta", "u"),
          item("\xC3\xA9"
               "clair",
               "m"),
          item("Eclair", "f")},
         {"Eclair/f", "zeta/u",
          "\xC3\x89"
          "clair/u",
          "\xC3\xA9"
          "clair/m"}},
        {"UTF-8 byte order, not UTF-16 order",
         {item("\xEF\xBD\x81", "u"), item("\xF0\x9F\x98\x80", "u"), item("\xCE\xA9", "u")},
         {"\xCE\xA9/u", "\xEF\xBD\x81/u", "\xF0\x9F\x98\x80/u"}},
        // Full mapping: "i" and U+0307, so after "iz" and before "j"; the simple mapping would give
        // a plain "i" and no mapping would put it last.
        {"capital dotted I lowers to i and a combining dot",
         {item("\xC4\xB0x", "u"), item("j", "u"), item("iz", "u"), item("ix", "u")},
         {"ix/u", "iz/u", "\xC4\xB0x/u", "j/u"}},
        {"a single item is left alone", {item("B", "u")}, {"B/u"}},
    };
    // Eclair sorts before zeta, but both accented forms come after it, because the lowered
    // accented letter starts with a byte above any ASCII byte; the two accented forms then tie and
    // keep their order. In the byte-order case, the emoji's UTF-16 form starts with a surrogate
    // below the fullwidth letter, so only UTF-8 byte order puts the emoji last.
    for (auto& c : cases) {
        // Sorts in place, which is why the loop takes the cases by non-const reference.
        qv::care::sort_startup_items(c.in);
        std::vector<std::string> got;
        for (const auto& i : c.in) got.push_back(i.name + "/" + i.source);
        EXPECT_EQ(got, c.out) << c.what;
    }
}

// Uses a real temporary folder. Each entry directly in the startup folder becomes an item named
// after itself, with its full path as the command. This covers a hidden system file on Windows, a
// subfolder whose contents are not listed, and, elsewhere, a folder symlink and a dangling
// symlink, which would be expanded or lost if links were followed.
TEST(StartupFolder, ListsEveryEntryByItsOwnPathWithoutFollowingLinks) {
    TempFolder root;
    const std::string appdata = root.text();
    const stdfs::path folder = startup_folder(appdata);
    const std::string folder_text = qv::testing::to_text(folder);
    qv::testing::write_file(folder / "desktop.ini", 10);
    qv::testing::write_file(folder / "Tool.lnk", 20);
    qv::testing::write_file(folder / "sub" / "inner.exe", 5);
    // The target lies outside the startup folder, so an item for target.exe would show that the
    // link had been followed.
    qv::testing::write_file(root / "outside" / "target.exe", 5);
    std::vector<std::string> names = {"desktop.ini", "Tool.lnk", "sub"};
#ifdef _WIN32
    SetFileAttributesW((folder / "desktop.ini").c_str(),
                       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
#else
    stdfs::create_directory_symlink(root / "outside", folder / "linked");
    stdfs::create_symlink(root / "nowhere", folder / "dangling");
    names.insert(names.end(), {"linked", "dangling"});
#endif
    const auto items =
        qv::care::read_startup_folder(appdata_env(appdata), qv::platform::system_file_system());
    std::vector<std::string> expected;
    for (const auto& n : names) {
        expected.push_back(n + " | " + join_path(folder_text, n) + " | " + folder_text +
                           " | on | folder");
    }
    // Unordered because directory listing order is left to the file system.
    EXPECT_THAT(describe(items), ::testing::UnorderedElementsAreArray(expected));
}

// With no APPDATA, or an APPDATA whose startup folder is absent, the result is empty. A failed
// entry is skipped while the rest are still listed.
TEST(StartupFolder, GivesNothingWithoutAppdataOrFolderAndSkipsFailedEntries) {
    FakeFileSystem fs;
    const std::string folder = startup_folder("R");
    fs.roots[folder] = FakeNode::folder(
        "", {FakeNode::file("a.exe", 1), FakeNode::failed_entry(), FakeNode::link("b", 0)});
    EXPECT_TRUE(qv::care::read_startup_folder(FakeEnvironment(), fs).empty());
    // APPDATA of "other" points at a folder the fake does not have, so nothing is listed.
    EXPECT_TRUE(qv::care::read_startup_folder(appdata_env("other"), fs).empty());
    const auto items = qv::care::read_startup_folder(appdata_env("R"), fs);
    EXPECT_THAT(describe(items),
                ::testing::ElementsAre(
                    "a.exe | " + join_path(folder, "a.exe") + " | " + folder + " | on | folder",
                    "b | " + join_path(folder, "b") + " | " + folder + " | on | folder"));
    // The link b is listed by name without being read through, which link_touches staying 0
    // confirms.
    EXPECT_EQ(fs.link_touches, 0);
}

// HKCU has beta and Alpha, HKLM has ALPHA disabled by its own approval value, and the folder has a
// file named alpha. After sorting, the three alphas tie and keep merge order (user hive, machine
// hive, folder), and beta comes last.
TEST(CollectStartupItems, MergesTheThreeSourcesThenSorts) {
    FakeRegistry reg;
    reg.key(Hive::current_user, kRunKeyPath).values = {{"beta", kRegSz, reg_string(u"b.exe")},
                                                       {"Alpha", kRegSz, reg_string(u"a.exe")}};
    reg.key(Hive::local_machine, kRunKeyPath).values = {{"ALPHA", kRegSz, reg_string(u"A.exe")}};
    reg.key(Hive::local_machine, kApprovalKeyPath).values = {
        {"ALPHA", kRegBinary, with_state(3, 12)}};
    FakeFileSystem fs;
    const std::string folder = startup_folder("R");
    fs.roots[folder] = FakeNode::folder("", {FakeNode::file("alpha", 1)});
    const auto items = qv::care::collect_startup_items(reg, appdata_env("R"), fs);
    EXPECT_THAT(describe(items),
                ::testing::ElementsAre(
                    "Alpha | a.exe | " + kHkcuRun + " | on | registry",
                    "ALPHA | A.exe | " + kHklmRun + " | off | registry",
                    "alpha | " + join_path(folder, "alpha") + " | " + folder + " | on | folder",
                    "beta | b.exe | " + kHkcuRun + " | on | registry"));
    // Collecting only reads, so the fake logs no writes.
    EXPECT_TRUE(reg.writes.empty());

    // An empty registry with no APPDATA gives nothing, even though fs still holds the folder,
    // since the folder is only found through APPDATA.
    FakeRegistry none;
    EXPECT_TRUE(qv::care::collect_startup_items(none, FakeEnvironment(), fs).empty());
}

// Conversion to ordered JSON keeps the fields in the order name, command, location, enabled,
// source, with enabled as a JSON boolean and backslashes escaped.
TEST(StartupItemRecord, WritesItsKeysInOrder) {
    const Json j = StartupItem{"App", "C:\\a.exe", kHkcuRun, false, "registry"};
    EXPECT_EQ(
        j.dump(),
        R"({"name":"App","command":"C:\\a.exe","location":"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run","enabled":false,"source":"registry"})");
}

}  // namespace
