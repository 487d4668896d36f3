/*
 * Builds temporary folders of fake_tool copies and the answer files those copies read. add copies
 * the executable under a name and removes any old answer file. When answers are given, it writes
 * them beside the copy as one ".fixture" file of records, and launcher then runs programs from
 * that folder alone. decode_echoed_arguments turns a copy's bracketed hex lines back into the
 * arguments it received.
 */
#include "fake_tool_folder.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qv::fake_tool {
namespace {

void write_record(std::ofstream& out, std::string_view key, std::string_view value) {
    // Length-prefixed so a value may hold newlines: stdout with "hi\n" is written as "stdout
    // 3\nhi\n\n".
    out << key << ' ' << value.size() << '\n' << value << '\n';
}

unsigned long process_id() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

}  // namespace

std::filesystem::path executable() {
    // QV_FAKE_TOOL_PATH is supplied by the build.
    std::string path = QV_FAKE_TOOL_PATH;
#ifdef _WIN32
    // The build names it by its Unix path; Wine shows the Unix root as drive Z:.
    if (path.starts_with('/')) path = "Z:" + path;
#endif
    return std::filesystem::path(path).make_preferred();
}

std::vector<std::string> decode_echoed_arguments(std::string_view output) {
    std::vector<std::string> args;
    // Only lowercase hex digits are expected, as the tool prints them.
    const auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::size_t pos = 0;
    while ((pos = output.find('[', pos)) != std::string_view::npos) {
        const auto end = output.find(']', pos);
        if (end == std::string_view::npos) break;
        std::string arg;
        // Takes digit pairs, so "[4142]" gives "AB"; a lone last digit is skipped.
        for (std::size_t i = pos + 1; i + 1 < end; i += 2)
            arg += static_cast<char>(hex(output[i]) * 16 + hex(output[i + 1]));
        args.push_back(std::move(arg));
        pos = end + 1;
    }
    return args;
}

FakeToolFolder::FakeToolFolder() {
    // The process id keeps concurrent test programs apart, the counter separates folders within
    // one program, and the random number separates runs that reuse a process id.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("qv-fake-tools-" + std::to_string(process_id()) + "-" + std::to_string(counter++) +
             "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

FakeToolFolder::~FakeToolFolder() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path FakeToolFolder::add(std::string_view name, std::optional<FakeAnswer> answer) {
    auto target = path_ / std::filesystem::path(std::string(name));
#ifdef _WIN32
    target += ".exe";
#endif
    // Overwriting lets the same name be placed again.
    std::filesystem::copy_file(executable(), target,
                               std::filesystem::copy_options::overwrite_existing);
    auto fixture = target;
    fixture.replace_extension(".fixture");
    // A fixture left by an earlier add would otherwise be read in place of the arguments.
    std::filesystem::remove(fixture);
    // A single answer goes through the list form, which copies the program again and then writes
    // the fixture.
    if (answer) add(name, std::vector<FakeAnswer>{*answer});
    return target;
}

std::filesystem::path FakeToolFolder::add(std::string_view name,
                                          const std::vector<FakeAnswer>& answers) {
    auto target = add(name);
    auto fixture = target;
    fixture.replace_extension(".fixture");
    std::ofstream out(fixture, std::ios::binary | std::ios::trunc);
    for (const auto& answer : answers) {
        // Every answer opens with a "when" record; an empty value marks the default answer.
        write_record(out, "when", answer.when_argument_contains);
        write_record(out, "stdout", answer.standard_output);
        write_record(out, "stderr", answer.standard_error);
        write_record(out, "exit", std::to_string(answer.exit_code));
        write_record(out, "repeat", std::to_string(answer.repeat));
        if (answer.echo_arguments) write_record(out, "echo-args", "");
        if (answer.read_input) write_record(out, "read-stdin", "");
        if (!answer.wait_for.empty()) write_record(out, "wait-for", answer.wait_for.string());
    }
    // Checked once after all records, since a failed write leaves the stream bad.
    if (!out) throw std::runtime_error("cannot write " + fixture.string());
    return target;
}

platform::SystemProcessLauncher FakeToolFolder::launcher() const {
    // The search list holds only this folder.
    return platform::SystemProcessLauncher({path_});
}

}  // namespace qv::fake_tool
