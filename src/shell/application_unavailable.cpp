#ifdef _WIN32
#include "shell/application.hpp"

namespace qv::shell {

// The Windows window needs the WebView2 run time, which this build cannot link against.
std::expected<BuiltApplication, std::string> build_application(Builder, config::AppContext,
                                                               ShellOptions) {
    return std::unexpected(std::string("this build has no web view for the window"));
}

}  // namespace qv::shell
#endif
