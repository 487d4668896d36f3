# cmake -DQV_SOURCE_DIR=<repository> -P endpoint_settings_check.cmake
# A plain configure carries the product's endpoints, and every preset points each of them at this
# machine and trusts only the test authority and key.
include(${QV_SOURCE_DIR}/cmake/ProductEndpoints.cmake)

set(failures "")
function(expect what value pattern)
  if(NOT "${value}" MATCHES "${pattern}")
    set(failures "${failures}\n  ${what} is \"${value}\", expected ${pattern}" PARENT_SCOPE)
  endif()
endfunction()

expect("plain configure: QV_UPDATE_HOST" "${QV_UPDATE_HOST}" "^updates\\.quorvanel\\.com$")
expect("plain configure: QV_UPDATE_TEST_TRUST" "${QV_UPDATE_TEST_TRUST}" "^OFF$")
expect("plain configure: QV_INTERNET_PING_TARGET" "${QV_INTERNET_PING_TARGET}" "^8\\.8\\.8\\.8$")
expect("plain configure: QV_DNS_TEST_DOMAIN" "${QV_DNS_TEST_DOMAIN}" "^google\\.com$")

set(on_this_machine
    QV_UPDATE_HOST "^(127\\.[0-9.]+|localhost):[0-9]+$"
    QV_UPDATE_TEST_TRUST "^ON$"
    QV_SPEED_TEST_URL "^http://127\\.[0-9.]+(:[0-9]+)?/"
    QV_INTERNET_PING_TARGET "^127\\.[0-9.]+$"
    QV_DNS_TEST_DOMAIN "^localhost$"
    QV_HTTPS_TEST_URL "^https://localhost(:[0-9]+)?$")
file(READ ${QV_SOURCE_DIR}/CMakePresets.json presets)
string(JSON count LENGTH "${presets}" configurePresets)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${presets}" configurePresets ${i} name)
  list(LENGTH on_this_machine pairs)
  math(EXPR pairs_last "${pairs} - 1")
  foreach(k RANGE 0 ${pairs_last} 2)
    math(EXPR p "${k} + 1")
    list(GET on_this_machine ${k} variable)
    list(GET on_this_machine ${p} pattern)
    string(JSON value ERROR_VARIABLE missing GET "${presets}" configurePresets ${i} cacheVariables ${variable})
    if(missing)
      set(value "(not set)")
    endif()
    expect("preset ${name}: ${variable}" "${value}" "${pattern}")
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "Endpoint settings:${failures}")
endif()
