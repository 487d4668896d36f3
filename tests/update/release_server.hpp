#pragma once

// The loopback HTTPS release server of the update tests, with the test authority and the two
// key pairs made for this run. Natively the test starts it; a Windows test under Wine joins the
// one tests/update/with-release-server.sh started on the Linux side, which also signs for it.

#if defined(_WIN32)
#include "shell/update/https_client.hpp"
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::test {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What a folder holds, by name.
inline std::vector<std::filesystem::path> entries_of(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        entries.push_back(entry.path());
    return entries;
}

// How often a request line holding part reached the server.
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

inline std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int s : {18, 12, 6, 0}) out += alphabet[(n >> s) & 63];
    }
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

inline void run_or_throw(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

class ReleaseServer {
  public:
#if defined(_WIN32)
    // The server's folder and port come from the script that started it; root is unused.
    explicit ReleaseServer(const std::filesystem::path&) {
        const char* root = std::getenv("QV_RELEASE_SERVER_ROOT");
        const char* port = std::getenv("QV_RELEASE_SERVER_PORT");
        if (root == nullptr || port == nullptr)
            throw std::runtime_error(
                "no release server: run this under tests/update/with-release-server.sh");
        root_ = root;
        port_ = std::stoi(port);
    }
#else
    // Makes the fixtures in root (once per folder) and starts the server.
    explicit ReleaseServer(std::filesystem::path root) : root_(std::move(root)) {
        std::filesystem::create_directories(root_);
        run_or_throw("bash " QV_SOURCE_DIR "/tests/update/make_fixtures.sh '" + root_.string() +
                     "'");
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp(QV_PYTHON, QV_PYTHON, QV_SOURCE_DIR "/tests/update/release_server.py",
                     root_.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line.empty()) throw std::runtime_error("the release server did not start");
        port_ = std::stoi(line);
    }
    ~ReleaseServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
#endif

    int port() const {
        return port_;
    }
    const std::filesystem::path& root() const {
        return root_;
    }
    std::string url(const std::string& path) const {
#if defined(_WIN32)
        // Schannel matches only DNS names of the certificate, not its IP address.
        return "https://localhost:" + std::to_string(port_) + path;
#else
        return "https://127.0.0.1:" + std::to_string(port_) + path;
#endif
    }
    void routes(const nlohmann::json& routes) const {
        // Written whole and renamed, so a request never reads half a file.
        write_text(root_ / "routes.json.new", routes.dump());
        std::filesystem::rename(root_ / "routes.json.new", root_ / "routes.json");
    }
    std::string requests() const {
        return read_text(root_ / "requests.log");
    }

    // base64 of a key's public-key file, as the configuration holds it.
    std::string pubkey(const std::string& key) const {
        return base64(read_text(root_ / (key + ".pub")));
    }
    // base64 of the signature file of file made with key; legacy selects the unhashed form.
    std::string sign(const std::string& file, const std::string& key, bool legacy = false) const {
#if defined(_WIN32)
        // minisign runs on the Linux side: the server signs on request.
        auto client = shell::update::make_https_client((root_ / "ca.pem").string());
        auto answer =
            client->get(url("/_sign?file=" + file + "&key=" + key + (legacy ? "&legacy=1" : "")),
                        std::chrono::seconds(120), {});
        if (!answer || answer->status != 200)
            throw std::runtime_error("the release server did not sign " + file + ": " +
                                     (answer ? std::to_string(answer->status) : answer.error()));
        return base64(answer->body);
#else
        const auto path = root_ / file;
        run_or_throw("minisign -S -s '" + (root_ / (key + ".key")).string() + "' -m '" +
                     path.string() + "' -x '" + path.string() + ".minisig' -t 'test release'" +
                     (legacy ? " -l" : "") + " >/dev/null");
        return base64(read_text(path.string() + ".minisig"));
#endif
    }

  private:
    std::filesystem::path root_;
    int port_ = 0;
#if !defined(_WIN32)
    pid_t pid_ = -1;
#endif
};

}  // namespace qv::test
