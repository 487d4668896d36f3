#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::shell::update {

struct HttpsAnswer {
    long status = 0;
    std::string body;
};

// What a download reports while it runs; returning false from on_bytes stops it.
struct DownloadReceiver {
    std::function<void(std::optional<std::uint64_t> content_length)> on_start;
    std::function<bool(std::span<const std::uint8_t> chunk)> on_bytes;
};

// Asked several times a second while a transfer runs, whatever the server does; true ends the
// transfer with a failure (the program is ending, or nobody waits for it any more).
using StopCheck = std::function<bool()>;

// Only https, certificate and host checked, redirects followed only to https.
class HttpsClient {
  public:
    virtual ~HttpsClient() = default;
    // A GET whose whole exchange ends within timeout.
    virtual std::expected<HttpsAnswer, std::string> get(const std::string& url,
                                                        std::chrono::milliseconds timeout,
                                                        const StopCheck& stop) = 0;
    // A GET streamed to receiver; fails unless the status is 200 and every byte announced arrived.
    // Ends when stalled for stall_limit.
    virtual std::expected<void, std::string> download(const std::string& url,
                                                      DownloadReceiver& receiver,
                                                      std::chrono::milliseconds stall_limit,
                                                      const StopCheck& stop) = 0;
};

inline constexpr std::chrono::milliseconds default_connect_timeout = std::chrono::seconds(15);

// ca_file: the only authorities trusted; empty for the system's own store. connect_timeout
// bounds the connection and its TLS handshake.
std::unique_ptr<HttpsClient> make_https_client(
    std::string ca_file, std::chrono::milliseconds connect_timeout = default_connect_timeout);

}  // namespace qv::shell::update
