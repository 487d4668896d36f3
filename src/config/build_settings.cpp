/*
 * Exposes the build-time update and network-test values as string views. The guards below stop
 * compilation when any of the eight definitions is absent, so there is no fallback default.
 */
#include "config/build_settings.hpp"

// The values arrive as compile definitions of this one file (see src/config/CMakeLists.txt).
#if !defined(QV_UPDATE_HOST) || !defined(QV_UPDATE_PUBKEY) || !defined(QV_DEV_URL) || \
    !defined(QV_UPDATE_CA_FILE)
#error "QV_UPDATE_HOST, QV_UPDATE_PUBKEY, QV_DEV_URL and QV_UPDATE_CA_FILE must be set by the build"
#endif
#if !defined(QV_SPEED_TEST_URL) || !defined(QV_INTERNET_PING_TARGET) || \
    !defined(QV_DNS_TEST_DOMAIN) || !defined(QV_HTTPS_TEST_URL)
#error "the network endpoints QV_SPEED_TEST_URL ... QV_HTTPS_TEST_URL must be set by the build"
#endif

namespace qv::config::build_settings {

std::string_view update_host() {
    // Each accessor returns its definition's text unchanged. dev_url is the one value
    // build_context treats as optional: an empty one there means no development server.
    return QV_UPDATE_HOST;
}
std::string_view update_pubkey() {
    return QV_UPDATE_PUBKEY;
}
std::string_view dev_url() {
    return QV_DEV_URL;
}
std::string_view speed_test_url() {
    return QV_SPEED_TEST_URL;
}
std::string_view internet_ping_target() {
    return QV_INTERNET_PING_TARGET;
}
std::string_view dns_test_domain() {
    return QV_DNS_TEST_DOMAIN;
}
std::string_view https_test_url() {
    return QV_HTTPS_TEST_URL;
}
std::string_view update_ca_file() {
    return QV_UPDATE_CA_FILE;
}

}  // namespace qv::config::build_settings
