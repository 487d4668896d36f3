# The build's check of the update key, over keys as minisign makes them and ones it never does.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/UpdateKey.cmake)
set(good
  # the built-in key
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0UxOTA5MEYxQzk0NzUzNQpSV1ExZFpRY0R3a1p6bDYxYmVLWUgvd2NQaW1oa21QSTdTR3lncW9jSE53a01yY1dxMTd2OGpQUwo="
  # an identifier with a leading zero: its first line is shorter
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzAzNjVDNEM4MzI1QzMKUldUREpZTk1YRGJBQU5BQ29NRnN6SEgweTBYb1g1OUtEKzYvWXVWTkpDenZtU1JjRHgrcVJJSGUK")
set(bad "" "not base64!" "dW50cnVzdGVk" "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzAzNjVDNEM4MzI1QzMKUldUREpZTk1YRGJBQU5BQ29NRnN6SEgweTBYb1g1OUtEKzYvWXVWTkpDenZtU1JjRHgrcVJJSGUKx")
foreach(key IN LISTS good)
  qv_update_pubkey_ok("${key}" ok)
  if(NOT ok)
    message(SEND_ERROR "refused a minisign key: ${key}")
  endif()
endforeach()
foreach(key IN LISTS bad)
  qv_update_pubkey_ok("${key}" ok)
  if(ok)
    message(SEND_ERROR "took a key that is none: '${key}'")
  endif()
endforeach()
