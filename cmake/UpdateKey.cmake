# Whether a build setting holds the base64 of a minisign public-key file. The file's first line
# names the key by its identifier, which minisign writes without leading zeros, so the length
# varies from key to key: only the form is checked here, the program reads the rest.
function(qv_update_pubkey_ok key out)
  string(LENGTH "${key}" length)
  math(EXPR rest "${length} % 4")
  if(key MATCHES "^[A-Za-z0-9+/]+=*$" AND rest EQUAL 0 AND length GREATER_EQUAL 100
     AND length LESS_EQUAL 400)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
