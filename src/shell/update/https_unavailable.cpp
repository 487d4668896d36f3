// Builds without an HTTPS library (a Windows build made before its libcurl was built): every
// request fails plainly.
#include "shell/update/https_client.hpp"

namespace qv::shell::update {

std::unique_ptr<HttpsClient> make_https_client(std::string, std::chrono::milliseconds) {
    class Unavailable final : public HttpsClient {
      public:
        std::expected<HttpsAnswer, std::string> get(const std::string&, std::chrono::milliseconds,
                                                    const StopCheck&) override {
            return std::unexpected(std::string("Update checks are not available in this build"));
        }
        std::expected<void, std::string> download(const std::string&, DownloadReceiver&,
                                                  std::chrono::milliseconds,
                                                  const StopCheck&) override {
            return std::unexpected(std::string("Update downloads are not available in this build"));
        }
    };
    return std::make_unique<Unavailable>();
}

}  // namespace qv::shell::update
