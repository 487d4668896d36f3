#pragma once

// The state file a host program writes for its test: one "key=value" per line; "arg" repeats.
// Written to a side file and renamed, so a reader never sees half of it.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

struct HostReport {
    std::map<std::string, std::string> values;
    std::vector<std::string> args;  // the last hand-over's arguments

    // Move-assigned whole: assigning a literal into a map's string trips a GCC 12 -O3 warning.
    void set(const std::string& key, std::string value) {
        values.insert_or_assign(key, std::move(value));
    }

    std::string get(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? std::string{} : it->second;
    }

    std::string to_text() const {
        std::string out;
        for (const auto& [k, v] : values) out += k + "=" + v + "\n";
        for (const auto& a : args) out += "arg=" + a + "\n";
        return out;
    }

    static HostReport parse(const std::string& text) {
        HostReport r;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "arg")
                r.args.push_back(value);
            else
                r.values[key] = value;
        }
        return r;
    }
};

inline std::string flag(bool on) {
    return on ? std::string("1") : std::string("0");
}

// What a host records when it starts and for each hand-over it receives.
inline void record_start(HostReport& r, bool first, unsigned long pid) {
    r.set("role", first ? std::string("first") : std::string("own"));
    r.set("count", "0");
    r.set("pid", std::to_string(pid));
}

inline void record_handover(HostReport& r, std::vector<std::string> args, std::string cwd) {
    r.set("count", std::to_string(std::stoi(r.get("count")) + 1));
    r.set("cwd", std::move(cwd));
    r.args = std::move(args);
}

inline void write_report(const std::string& path, const HostReport& report) {
    const std::string side = path + ".new";
    {
        std::ofstream out(side, std::ios::binary | std::ios::trunc);
        out << report.to_text();
    }
#ifdef _WIN32
    std::remove(path.c_str());  // Windows' rename does not replace
#endif
    std::rename(side.c_str(), path.c_str());  // on POSIX it replaces in one step
}

// A report that is there once is never gone for long: on Windows it is briefly missing while
// write_report swaps it, so a missing file is looked for again for a while.
inline bool read_report(const std::string& path, HostReport& report) {
    std::ifstream in(path, std::ios::binary);
    for (int tries = 0; !in && tries < 1000; ++tries) {
        if (!std::ifstream(path + ".new")) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        in = std::ifstream(path, std::ios::binary);
    }
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    report = HostReport::parse(ss.str());
    return true;
}

}  // namespace qv::test
