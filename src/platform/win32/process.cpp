/*
 * Finds a program by name and runs it with no window, standard input from NUL and standard output
 * and error captured through pipes. It then returns both texts and the exit code. resolve searches
 * the executable's folder, the system folders and absolute PATH entries, or the launcher's own
 * folder list when one is set. run gives only three handles to the child and marks them
 * inheritable under spawn_lock, which is shared by every run call. It reads both pipes at once and
 * waits for the program before reading its exit code.
 */
#include "platform/process.hpp"

#include <windows.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/os_error.hpp"
#include "platform/text.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/process_command_line.hpp"

namespace qv::platform {
namespace {

constexpr std::string_view not_found_text = "program not found";

using win32::Handle;

std::wstring module_folder() {
    // 32768 wide characters covers the longest extended-length path; n is the count written, so
    // the resize drops the unused tail.
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return std::filesystem::path(buffer).parent_path().wstring();
}

template <typename Getter>
std::wstring system_folder(Getter getter) {
    wchar_t buffer[MAX_PATH + 1];
    // Only a result from 1 to MAX_PATH is a fit; 0 for failure or a larger needed size gives an
    // empty string, which the caller skips.
    const UINT n = getter(buffer, MAX_PATH + 1);
    return n > 0 && n <= MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

std::vector<std::filesystem::path> standard_search_folders() {
    std::vector<std::filesystem::path> folders;
    // Search order is the executable's folder, the system folder, the Windows folder, then
    // absolute PATH entries in the order given.
    for (auto folder : {module_folder(), system_folder(GetSystemDirectoryW),
                        system_folder(GetWindowsDirectoryW)}) {
        if (!folder.empty()) folders.emplace_back(std::move(folder));
    }
    const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(size, L'\0');
    // The first call counts the NUL and the second does not, so the resize drops the terminator;
    // an unset PATH gives size 0 and an empty string.
    path.resize(size ? GetEnvironmentVariableW(L"PATH", path.data(), size) : 0);
    std::wstring_view rest = path;
    while (!rest.empty()) {
        const auto semicolon = rest.find(L';');
        std::wstring_view entry = rest.substr(0, semicolon);
        // A quoted entry such as "C:\Tools" is unquoted before the absolute check.
        if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"')
            entry = entry.substr(1, entry.size() - 2);
        // A relative entry would search the current directory, which is never searched.
        if (!entry.empty() && std::filesystem::path(entry).is_absolute())
            folders.emplace_back(entry);
        // The last entry has no semicolon; empty entries such as the one in ";;" were skipped by
        // the empty check.
        if (semicolon == std::wstring_view::npos) break;
        rest.remove_prefix(semicolon + 1);
    }
    return folders;
}

bool is_file(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Reads one pipe to its end; the write ends are gone once the program has ended.
void read_to_end(HANDLE pipe, std::string& sink, DWORD& error) {
    char buffer[16384];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) {
            const DWORD e = GetLastError();
            // ERROR_BROKEN_PIPE is the normal end once every write end is closed, so only other
            // failures are reported.
            if (e != ERROR_BROKEN_PIPE) error = e;
            return;
        }
        if (got == 0) return;
        sink.append(buffer, got);
    }
}

// Held while child ends are inheritable and a program is being created, so no other program
// started here can inherit them (the handle list alone is not honoured everywhere).
std::mutex spawn_lock;

// Builds a one-entry attribute list naming exactly the handles the child may inherit. The first
// initialize call only reports the size needed. storage_ must outlive process creation, and a
// nonzero error() means the list must not be used.
class AttributeList {
  public:
    explicit AttributeList(const HANDLE (&handles)[3]) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<char[]>(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            error_ = GetLastError();
            // Cleared so the destructor never deletes a list that was not initialized.
            list_ = nullptr;
            return;
        }
        // sizeof handles is the whole array, three handles, because handles is a reference to an
        // array.
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       const_cast<HANDLE*>(handles), sizeof handles, nullptr,
                                       nullptr))
            error_ = GetLastError();
    }
    ~AttributeList() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
    DWORD error() const { return error_; }

  private:
    std::unique_ptr<char[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    DWORD error_ = 0;
};

}  // namespace

std::optional<std::filesystem::path> SystemProcessLauncher::resolve(
    std::string_view program) const {
    // An embedded NUL would cut the wide path short, so such names are refused like empty ones.
    if (program.empty() || program.find('\0') != std::string_view::npos) return std::nullopt;
    std::filesystem::path name(text::widen(program));
    // "git" is looked up as git.exe, while "tool.cmd" keeps its extension.
    if (!name.has_extension()) name += L".exe";
    // A separator or drive colon makes it a path: only an absolute path to an existing file is
    // accepted, never one relative to the current directory.
    if (program.find_first_of("\\/:") != std::string_view::npos) {
        if (name.is_absolute() && is_file(name)) return name;
        return std::nullopt;
    }
    // The first folder holding a file of that name wins.
    for (const auto& folder : search_folders_ ? *search_folders_ : standard_search_folders()) {
        auto candidate = folder / name;
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::expected<ProcessOutput, std::string> SystemProcessLauncher::run(
    std::string_view program, const std::vector<std::string>& arguments) {
    const auto path = resolve(program);
    if (!path) return std::unexpected(std::string(not_found_text));

    std::vector<std::wstring> wide_arguments;
    wide_arguments.reserve(arguments.size());
    for (const auto& argument : arguments) {
        // The command line would end the argument at a NUL.
        if (argument.find('\0') != std::string::npos)
            return std::unexpected(describe_os_error(ERROR_INVALID_PARAMETER));
        wide_arguments.push_back(text::widen(argument));
    }
    std::wstring command_line = win32::build_command_line(path->wstring(), wide_arguments);

    HANDLE raw_read = nullptr, raw_write = nullptr;
    // Pipes start non-inheritable; only the child's ends are made inheritable later, under the
    // lock.
    if (!CreatePipe(&raw_read, &raw_write, nullptr, 0))
        return std::unexpected(describe_os_error(GetLastError()));
    // Wrapped at once so each early return below closes every end made so far.
    Handle out_read(raw_read), out_write(raw_write);
    if (!CreatePipe(&raw_read, &raw_write, nullptr, 0))
        return std::unexpected(describe_os_error(GetLastError()));
    Handle err_read(raw_read), err_write(raw_write);
    // A program that reads its input sees end of file at once instead of waiting.
    Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    if (!null_input.valid()) return std::unexpected(describe_os_error(GetLastError()));

    // The read ends are never listed, so the child cannot hold them.
    const HANDLE inherited[3] = {null_input.get(), out_write.get(), err_write.get()};
    AttributeList attributes(inherited);
    if (attributes.error()) return std::unexpected(describe_os_error(attributes.error()));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = attributes.get();

    PROCESS_INFORMATION info{};
    {
        std::lock_guard lock(spawn_lock);
        // A listed handle must also carry the inherit flag for the child to receive it.
        for (HANDLE h : inherited)
            SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        const BOOL started = CreateProcessW(
            path->c_str(), command_line.data(), nullptr, nullptr, TRUE,
            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
            nullptr, &startup.StartupInfo, &info);
        // Taken before the resets below can change the last error.
        const DWORD error = started ? 0 : GetLastError();
        // Closed before the lock is let go: no later start can see them inheritable.
        null_input.reset();
        out_write.reset();
        err_write.reset();
        if (!started) return std::unexpected(describe_os_error(error));
    }
    // Only the process handle is kept for waiting; the thread handle is closed at once.
    Handle process(info.hProcess);
    CloseHandle(info.hThread);

    ProcessOutput output;
    DWORD out_error = 0, err_error = 0;
    {
        // Standard error is drained on a second thread while this one drains standard output, so a
        // program blocked writing one pipe cannot stall the other. The jthread joins at the
        // closing brace before any error is examined.
        std::jthread error_reader(
            [&] { read_to_end(err_read.get(), output.standard_error, err_error); });
        read_to_end(out_read.get(), output.standard_output, out_error);
    }
    // A standard output error is reported before a standard error one.
    if (const DWORD e = out_error ? out_error : err_error) {
        // Our read ends go first, so a program still writing fails instead of blocking.
        out_read.reset();
        err_read.reset();
        // The program is waited for before the throw.
        WaitForSingleObject(process.get(), INFINITE);
        throw std::system_error(static_cast<int>(e), std::system_category(),
                                "reading a program's output");
    }

    // Both pipes can reach their end before the program exits, so this wait comes before reading
    // the exit code.
    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0)
        return std::unexpected(describe_os_error(GetLastError()));
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process.get(), &exit_code))
        return std::unexpected(describe_os_error(GetLastError()));
    output.exit_code = exit_code;
    return output;
}

ProcessLauncher& system_process_launcher() {
    // One launcher with no folder list is shared by every caller.
    static SystemProcessLauncher launcher;
    return launcher;
}

}  // namespace qv::platform
