#pragma once

#include <string_view>

namespace qv::config::build_settings {

// Values chosen when the program is built (CMake cache variables).
std::string_view update_host();    // host of the update service, optionally with ":port"
std::string_view update_pubkey();  // base64 of the minisign public-key file
std::string_view dev_url();        // development server of a development build; empty for none
std::string_view
update_ca_file();  // the only authorities the update check trusts; empty: the system's

// Where the network commands reach out to.
std::string_view speed_test_url();        // plain-http URL of a 1 MB test file
std::string_view internet_ping_target();  // dotted IPv4 address of a public DNS resolver
std::string_view dns_test_domain();       // a well-known web domain
std::string_view https_test_url();        // https URL of that domain's web server

}  // namespace qv::config::build_settings
