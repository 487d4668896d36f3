// The update facility's transport: libcurl.
#include <curl/curl.h>
#include <fmt/format.h>

#include <exception>
#include <mutex>

#include "shell/update/https_client.hpp"

namespace qv::shell::update {
namespace {

// Frees an easy handle when its owning Curl pointer goes, on every return path of get and
// download.
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;
// Does the same for the multi handle that perform makes for each transfer.
struct CurlMultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

// Implements HttpsClient with one easy handle per request. Each handle is driven through a multi
// handle so the stop check is asked between short waits. Failures come back as sentences that name
// the operation.
class CurlHttpsClient final : public HttpsClient {
  public:
    CurlHttpsClient(std::string ca_file, std::chrono::milliseconds connect_timeout)
        : ca_file_(std::move(ca_file)), connect_timeout_(connect_timeout) {
        static std::once_flag once;
        // libcurl's global setup must not run on several threads at once, so it runs once per
        // process, however many clients are made.
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    std::expected<HttpsAnswer, std::string> get(const std::string& url,
                                                std::chrono::milliseconds timeout,
                                                const StopCheck& stop) override {
        // prepare refuses anything but an https URL before any handle exists.
        auto curl = prepare(url);
        if (!curl) return std::unexpected(curl.error());
        HttpsAnswer answer;
        // Bounds the whole exchange, connection included, unlike the stall limit that download
        // uses.
        curl_easy_setopt(curl->get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        curl_easy_setopt(curl->get(), CURLOPT_WRITEFUNCTION, &append_body);
        // The body gathers in answer.body through append_body, which ends the transfer once it
        // would pass 4 MiB.
        curl_easy_setopt(curl->get(), CURLOPT_WRITEDATA, &answer.body);
        bool stopped = false;
        const CURLcode code = perform(curl->get(), stop, stopped);
        // Checked before code, because a stop makes perform return CURLE_ABORTED_BY_CALLBACK,
        // which would otherwise read as a plain failure.
        if (stopped) return std::unexpected(std::string("The update check was stopped"));
        if (code != CURLE_OK) return std::unexpected(describe(code, "The update check", timeout));
        // Any status is returned, 404 included. Only transport errors fail here, so the caller
        // judges the status.
        curl_easy_getinfo(curl->get(), CURLINFO_RESPONSE_CODE, &answer.status);
        return answer;
    }

    std::expected<void, std::string> download(const std::string& url, DownloadReceiver& receiver,
                                              std::chrono::milliseconds stall_limit,
                                              const StopCheck& stop) override {
        auto curl = prepare(url);
        if (!curl) return std::unexpected(curl.error());
        // Transfer carries what on_write needs and what it learned, and is read back once perform
        // returns.
        Transfer transfer{curl->get(), &receiver, false, false, 0, nullptr};
        // Large reads keep the copy cheap; the receiver sees one chunk per read.
        curl_easy_setopt(curl->get(), CURLOPT_BUFFERSIZE, 512L * 1024);
        // A transfer slower than 1 byte per second for the stall time is aborted. The time is in
        // whole seconds, at least one: 30000 ms gives 30 s, and 500 ms gives 1 s.
        curl_easy_setopt(curl->get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl->get(), CURLOPT_LOW_SPEED_TIME,
                         std::max(1L, static_cast<long>(stall_limit.count() / 1000)));
        curl_easy_setopt(curl->get(), CURLOPT_WRITEFUNCTION, &on_write);
        curl_easy_setopt(curl->get(), CURLOPT_WRITEDATA, &transfer);
        CURLcode code = perform(curl->get(), stop, transfer.stopped);
        // Thrown in the write callback, where it must not cross libcurl: raised now that libcurl
        // has ended the transfer and let go of what it held.
        if (transfer.thrown) std::rethrow_exception(transfer.thrown);
        // Schannel reports a connection closed in the middle of the body as a receive error.
        if (code == CURLE_RECV_ERROR && transfer.started && ended_short(curl->get()))
            code = CURLE_PARTIAL_FILE;
        // Checked before code, because a refused status makes receive return 0, which libcurl
        // reports only as a write error.
        if (transfer.refused_status != 0)
            return std::unexpected(
                fmt::format("The update package download failed: the server answered with status "
                            "{}",
                            transfer.refused_status));
        // A receiver that returned false also shows up as a write error. stopped can also be set
        // by the stop check.
        if (transfer.stopped)
            return std::unexpected(std::string("The update package download was stopped"));
        if (code != CURLE_OK)
            return std::unexpected(describe(code, "The update package download", stall_limit));
        // No chunk ever reached receive, as with an empty body. The status is judged here instead,
        // and on_start still runs once before success.
        if (!transfer.started) {
            long status = 0;
            curl_easy_getinfo(curl->get(), CURLINFO_RESPONSE_CODE, &status);
            if (status != 200)
                return std::unexpected(fmt::format(
                    "The update package download failed: the server answered with status {}",
                    status));
            transfer.start();
        }
        return {};
    }

  private:
    // State shared between download and its write callback. refused_status and thrown are set only
    // by the callback.
    struct Transfer {
        CURL* curl;
        DownloadReceiver* receiver;
        bool started = false;
        bool stopped = false;
        long refused_status = 0;
        std::exception_ptr thrown;

        // libcurl gives -1 when the server announced no length, which becomes nullopt for the
        // receiver.
        void start() {
            started = true;
            curl_off_t length = -1;
            curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            receiver->on_start(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
        }
    };

    // Runs the transfer as curl_easy_perform does, but waits at most a tenth of a second at a
    // time before asking stop: a server that accepts and never answers holds nothing up.
    static CURLcode perform(CURL* curl, const StopCheck& stop, bool& stopped) {
        CurlMulti owner(curl_multi_init());
        CURLM* multi = owner.get();
        // Setup failures are mapped onto easy error codes, so callers handle one kind of result.
        if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
        if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
        // Taken off before the multi handle goes, however the loop ends.
        struct Added {
            CURLM* multi;
            CURL* curl;
            // added is declared after owner, so it is destroyed first, and the easy handle leaves
            // the multi handle before curl_multi_cleanup runs.
            ~Added() { curl_multi_remove_handle(multi, curl); }
        } added{multi, curl};
        CURLcode result = CURLE_OK;
        for (;;) {
            // Asked before every step, so a stop is noticed within about one 100 ms poll wait.
            if (stop && stop()) {
                stopped = true;
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            // The transfer has ended. Its own CURLMSG_DONE message carries the real result code.
            if (running == 0) {
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(multi, &left))
                    if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
                        result = message->data.result;
                break;
            }
            // Waits up to 100 ms for socket activity and returns early as soon as there is any.
            if (curl_multi_poll(multi, nullptr, 0, 100, nullptr) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
        }
        return result;
    }

    // True only when a length was announced and fewer bytes came, for example 1000 announced and
    // 600 received. An unknown length never counts as short.
    static bool ended_short(CURL* curl) {
        curl_off_t length = -1;
        curl_off_t received = 0;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &received);
        return length >= 0 && received < length;
    }

    // libcurl passes 1 as the element size, so the third parameter is the byte count. Returning
    // anything other than that count makes libcurl fail with a write error.
    static std::size_t append_body(char* data, std::size_t, std::size_t size, void* body) noexcept {
        // The check's answer is a small JSON text; a huge one is no release description.
        auto* text = static_cast<std::string*>(body);
        // A body may reach exactly 4 MiB; one byte more ends the check.
        if (text->size() + size > 4 * 1024 * 1024) return 0;
        try {
            text->append(data, size);
        } catch (...) {
            return 0;  // out of memory: the check fails as a write error
        }
        return size;
    }

    // Exceptions cannot pass back through libcurl's C frames, so they are stored in the Transfer.
    static std::size_t on_write(char* data, std::size_t, std::size_t size, void* user) noexcept {
        auto* transfer = static_cast<Transfer*>(user);
        try {
            return receive(*transfer, data, size);
        } catch (...) {
            // A short count makes libcurl end the transfer with a write error.
            transfer->thrown = std::current_exception();
            return 0;
        }
    }

    static std::size_t receive(Transfer& transfer, char* data, std::size_t size) {
        // The status is known once the first body chunk arrives, so it is judged here, before the
        // receiver sees any byte.
        if (!transfer.started) {
            long status = 0;
            curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
            if (status != 200) {
                transfer.refused_status = status;
                return 0;
            }
            transfer.start();
        }
        if (!transfer.receiver->on_bytes({reinterpret_cast<const std::uint8_t*>(data), size})) {
            transfer.stopped = true;
            return 0;
        }
        return size;
    }

    // Each handle is set up from scratch: https only, for the first request and for every
    // redirect, with the peer certificate and host name verified.
    std::expected<Curl, std::string> prepare(const std::string& url) const {
        if (!url.starts_with("https://"))
            return std::unexpected(
                fmt::format("Refused to fetch {}: updates travel only over https", url));
        Curl curl(curl_easy_init());
        if (!curl) return std::unexpected(std::string("The update transfer could not be set up"));
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        // Up to ten redirects are followed; one more fails the request.
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        // libcurl needs this when handles are used from threads other than the main one.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // A transfer stopped during its name lookup leaves the lookup's thread to end on its
        // own; without this, ending the transfer waits for the whole lookup, which takes
        // tens of seconds when a name server does not answer, and the program with it.
        curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
        // An empty string also turns off any proxy libcurl would otherwise take from the
        // environment.
        curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy is configured for updates
        curl_easy_setopt(c, CURLOPT_USERAGENT, "QuorvanelPCCare-Updater");
        // With a CA file, only its authorities are trusted. CAPATH is cleared so no certificate
        // directory is added.
        if (!ca_file_.empty()) {
            curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
            curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        }
        return curl;
    }

    // Turns a libcurl code into a sentence that starts with what. For a download, a low-speed
    // abort reads as timed out after the stall limit.
    static std::string describe(CURLcode code, std::string_view what,
                                std::chrono::milliseconds limit) {
        switch (code) {
            // Raised when a redirect leads outside the https-only protocol list.
            case CURLE_UNSUPPORTED_PROTOCOL:
                return fmt::format(
                    "{} was refused: the server redirected to an address that is "
                    "not https",
                    what);
            case CURLE_OPERATION_TIMEDOUT:
                return fmt::format("{} timed out after {} ms", what, limit.count());
            case CURLE_PARTIAL_FILE:
                return fmt::format("{} ended before every byte had arrived", what);
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CACERT_BADFILE:
                return fmt::format("{} failed: the server's certificate is not trusted ({})", what,
                                   curl_easy_strerror(code));
            default:
                return fmt::format("{} failed: {}", what, curl_easy_strerror(code));
        }
    }

    std::string ca_file_;
    std::chrono::milliseconds connect_timeout_;
};

}  // namespace

std::unique_ptr<HttpsClient> make_https_client(std::string ca_file,
                                               std::chrono::milliseconds connect_timeout) {
    return std::make_unique<CurlHttpsClient>(std::move(ca_file), connect_timeout);
}

}  // namespace qv::shell::update
