#pragma once

#include <string_view>

namespace qv::config::build_settings {

// Values chosen when the program is built (CMake cache variables).
std::string_view update_host();    // host of the update service, optionally with ":port"
std::string_view update_pubkey();  // base64 of the minisign public-key file
std::string_view dev_url();        // development server of a development build; empty for none
std::string_view
update_ca_file();  // the only authorities the update check trusts; empty: the system's

}  // namespace qv::config::build_settings
