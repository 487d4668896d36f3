# Where the program reaches out to, as CMake cache settings. The defaults are the product's own,
# so a plain configure is a release build. The presets (CMakePresets.json), which every build
# that runs tests or trial runs on a shared machine uses, point each of them at loopback and
# trust only a test authority and test key made in the build folder (QV_UPDATE_TEST_TRUST).
set(QV_UPDATE_HOST "updates.quorvanel.com" CACHE STRING
    "Host (optionally host:port) of the update service")
option(QV_UPDATE_TEST_TRUST "Trust only a test authority and a test key made in the build folder" OFF)

# The network commands' endpoints.
set(QV_SPEED_TEST_URL "http://speedtest.tele2.net/1MB.zip" CACHE STRING "Plain-http URL of the speed test's 1 MB file")
set(QV_INTERNET_PING_TARGET "8.8.8.8" CACHE STRING "IPv4 address the diagnosis pings as the Internet")
set(QV_DNS_TEST_DOMAIN "google.com" CACHE STRING "Domain name the diagnosis resolves")
set(QV_HTTPS_TEST_URL "https://www.google.com" CACHE STRING "https URL (no path) of a web server in QV_DNS_TEST_DOMAIN")
