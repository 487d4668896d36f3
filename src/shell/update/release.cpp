/*
 * Reads what the update service says about a release: it checks and orders dotted release
 * versions, builds the platform keys to look for, and parses the manifest's JSON. parse_release
 * checks the version text with parse_release_version, picks the first entry under "platforms" that
 * matches the keys in order, and reads "url" and "signature" from that entry, or from the top
 * level when there is no "platforms". compare_release_versions orders two parsed versions.
 */
#include "shell/update/release.hpp"

#include <fmt/format.h>

#include <charconv>

namespace qv::shell::update {

namespace {

// Empty text is not digits, so an empty identifier never counts as a number.
bool is_digits(std::string_view identifier) {
    return !identifier.empty() &&
           identifier.find_first_not_of("0123456789") == std::string_view::npos;
}

// Identifiers of a pre-release or build part joined by dots: none empty, each of ASCII letters,
// digits and hyphens only. The version reaches file names and texts, so nothing else passes.
// A numeric pre-release identifier has no leading zero: "rc.01" would name no single number.
bool dotted_identifiers(std::string_view part, bool numbers_without_leading_zero) {
    if (part.empty()) return false;
    // Walks one identifier at a time: "rc." ends in an empty identifier and fails, and "rc.01"
    // fails on its second identifier "01".
    for (std::size_t start = 0;;) {
        const auto dot = part.find('.', start);
        // When no dot is left, the count is npos, which takes the rest of the part.
        const auto identifier =
            part.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (identifier.empty()) return false;
        for (const char c : identifier)
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  c == '-'))
                return false;
        if (numbers_without_leading_zero && is_digits(identifier) && identifier.size() > 1 &&
            identifier.front() == '0')
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// One pre-release identifier against another: numbers by value (of any length, so never
// parsed into a fixed width) and below words, words by their ASCII order.
int compare_identifiers(std::string_view a, std::string_view b) {
    const bool a_number = is_digits(a), b_number = is_digits(b);
    // Example: "2" against "alpha" gives -1 whatever the letters.
    if (a_number != b_number) return a_number ? -1 : 1;
    // A longer digit run is the larger number ("10" after "9"); runs of equal length compare as
    // text, which matches their value.
    if (a_number && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

std::expected<ReleaseVersion, std::string> parse_release_version(std::string_view text) {
    const auto fail = [&] {
        // An over-long text is named by its start: the failure reaches the page. The cut falls
        // between two letters, never inside one of several bytes.
        const bool shortened = text.size() > 64;
        std::size_t shown = shortened ? 64 : text.size();
        // The cut steps back over UTF-8 continuation bytes (10xxxxxx), so it lands on the start of
        // a character. text[64] exists because the text is longer than 64.
        while (shortened && shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80)
            --shown;
        return std::unexpected(
            fmt::format("The release manifest's version \"{}{}\" is not a dotted version",
                        text.substr(0, shown), shortened ? "..." : ""));
    };
    // Longer than any real version; it would reach the page and its stored state.
    if (text.size() > max_release_version_length) return fail();
    std::string_view rest = text;
    // The build part is split off first, so a hyphen inside it is not read as a pre-release.
    // Example: "1.2.3-rc.1+b-7" gives build "b-7", pre-release "rc.1" and numbers 1, 2, 3.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        if (!dotted_identifiers(rest.substr(plus + 1), false)) return fail();
        rest = rest.substr(0, plus);
    }
    ReleaseVersion version;
    // The numbers hold no hyphen, so the first one left starts the pre-release.
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.prerelease = std::string(rest.substr(dash + 1));
        if (!dotted_identifiers(version.prerelease, true)) return fail();
        rest = rest.substr(0, dash);
    }
    if (rest.empty()) return fail();
    while (true) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        unsigned long long number = 0;
        // from_chars refuses a sign, leading text and a value too large for unsigned long long.
        // The end test refuses trailing text, and "1..2" fails on its empty part.
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        if (part.empty() || error != std::errc() || end != part.data() + part.size()) return fail();
        // "01" and "1" would be two names of one release.
        if (part.size() > 1 && part.front() == '0') return fail();
        version.numbers.push_back(number);
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    return version;
}

int compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
    const std::size_t length = std::max(a.numbers.size(), b.numbers.size());
    for (std::size_t i = 0; i < length; ++i) {
        const auto x = i < a.numbers.size() ? a.numbers[i] : 0;
        const auto y = i < b.numbers.size() ? b.numbers[i] : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    // A version without a pre-release follows one with it: "1.0" against "1.0-rc" gives 1.
    if (a.prerelease.empty() || b.prerelease.empty())
        return a.prerelease.empty() == b.prerelease.empty() ? 0 : a.prerelease.empty() ? 1 : -1;
    // Identifier by identifier; a list that is the start of a longer one comes first.
    std::string_view x = a.prerelease, y = b.prerelease;
    for (;;) {
        const auto x_dot = x.find('.'), y_dot = y.find('.');
        if (int order = compare_identifiers(x.substr(0, x_dot), y.substr(0, y_dot)); order != 0)
            return order;
        const bool x_last = x_dot == std::string_view::npos,
                   y_last = y_dot == std::string_view::npos;
        // Example: "rc.1" against "rc.1.2" matches "rc" and "1", then x ends first, so -1.
        if (x_last || y_last) return x_last == y_last ? 0 : x_last ? -1 : 1;
        x.remove_prefix(x_dot + 1);
        y.remove_prefix(y_dot + 1);
    }
}

std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                       std::optional<std::string_view> installer_kind) {
    std::vector<std::string> keys;
    // An empty kind counts as unknown. Example: "windows", "x86_64", "nsis" gives
    // "windows-x86_64-nsis", then "windows-x86_64".
    if (installer_kind && !installer_kind->empty())
        keys.push_back(fmt::format("{}-{}-{}", target, arch, *installer_kind));
    keys.push_back(fmt::format("{}-{}", target, arch));
    return keys;
}

namespace {

std::optional<std::string> optional_text(const app::Json& object, const char* key) {
    auto it = object.find(key);
    // A value that is not a string counts as absent.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// "url" and "signature" of one object; where names the object in the failure's text.
std::expected<void, std::string> read_package(const app::Json& object, std::string_view where,
                                              Release& release) {
    for (const char* key : {"url", "signature"}) {
        auto value = optional_text(object, key);
        // An empty text counts as missing. "url" is looked for before "signature", so when both
        // are missing the failure names "url".
        if (!value || value->empty())
            return std::unexpected(fmt::format("The release manifest{} has no \"{}\"", where, key));
        (key == std::string_view("url") ? release.url : release.signature) = std::move(*value);
    }
    return {};
}

}  // namespace

std::expected<Release, std::string> parse_release(std::string_view body,
                                                  std::span<const std::string> keys) {
    // Parsed with exceptions off: bad JSON gives a discarded value, not a throw.
    app::Json json = app::Json::parse(body, nullptr, false);
    if (json.is_discarded())
        return std::unexpected(std::string("The release manifest is not valid JSON"));
    if (!json.is_object())
        return std::unexpected(std::string("The release manifest is not a JSON object"));

    Release release;
    auto version = optional_text(json, "version");
    // "name" is used only when "version" is absent or not a string. A "version" of "" does not
    // fall back and fails below.
    if (!version) version = optional_text(json, "name");
    if (!version || version->empty())
        return std::unexpected(
            std::string("The release manifest names no version (\"version\" or \"name\")"));
    // Parsed only to refuse a bad version; the text is stored as it was given.
    if (auto parsed = parse_release_version(*version); !parsed)
        return std::unexpected(parsed.error());
    release.version = std::move(*version);
    release.notes = optional_text(json, "notes");
    release.pub_date = optional_text(json, "pub_date");

    auto platforms = json.find("platforms");
    if (platforms != json.end()) {
        if (!platforms->is_object())
            return std::unexpected(
                std::string("The release manifest's \"platforms\" is not an object"));
        const app::Json* entry = nullptr;
        std::string found;
        for (const auto& key : keys) {
            auto it = platforms->find(key);
            // An entry that is not an object is passed over, and the next key is tried.
            if (it != platforms->end() && it->is_object()) {
                entry = &*it;
                found = key;
                break;
            }
        }
        if (entry == nullptr) {
            std::string looked;
            // The failure lists every key tried, joined by commas.
            for (const auto& key : keys) looked += (looked.empty() ? "" : ", ") + key;
            return std::unexpected(
                fmt::format("The release manifest has no platform entry for {}", looked));
        }
        if (auto read = read_package(*entry, fmt::format("'s platform {}", found), release); !read)
            return std::unexpected(read.error());
    } else if (auto read = read_package(json, "", release); !read) {
        return std::unexpected(read.error());
    }
    // Kept only once every check above has passed.
    release.raw = std::move(json);
    return release;
}

}  // namespace qv::shell::update
