# A test certificate authority or the automation driver in a shipped build would let whoever holds
# the test key, or drives the window, speak for the service: both are allowed only in a build
# whose service and update addresses stay on this computer.

# Sets `out` to TRUE when the host of `url` is a loopback name: 127.0.0.0/8, ::1 or localhost.
function(vakri_url_is_loopback url out)
  set(loopback FALSE)
  string(TOLOWER "${url}" url)
  if(url MATCHES "^[a-z][a-z0-9+.-]*://([^/?#]*)")
    set(authority "${CMAKE_MATCH_1}")
    # The web view's parser ends the authority at a backslash, curl does not: in
    # "https://evil.com\@127.0.0.1/" they see different hosts, so no backslash counts as loopback.
    if(authority MATCHES "[\\]")
      set(authority "")
    endif()
    string(REGEX REPLACE "^.*@" "" authority "${authority}")
    if(authority MATCHES "^\\[([^]]*)\\](:[0-9]*)?$")
      set(host "${CMAKE_MATCH_1}")
    elseif(authority MATCHES "^([^:]*)(:[0-9]*)?$")
      set(host "${CMAKE_MATCH_1}")
    else()
      set(host "")
    endif()
    set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
    if(host STREQUAL "localhost" OR host STREQUAL "::1" OR host STREQUAL "0:0:0:0:0:0:0:1"
        OR host MATCHES "^127\\.${octet}\\.${octet}\\.${octet}$")
      set(loopback TRUE)
    endif()
  endif()
  set(${out} ${loopback} PARENT_SCOPE)
endfunction()

# Stops the configuration when a test-only setting is on and either address leaves this computer.
function(vakri_check_test_authority)
  set(test_settings "")
  if(VAKRI_TEST_CA_FILE)
    list(APPEND test_settings VAKRI_TEST_CA_FILE)
  endif()
  if(VAKRI_AUTOMATION)
    list(APPEND test_settings VAKRI_AUTOMATION)
  endif()
  if(NOT test_settings)
    return()
  endif()
  vakri_url_is_loopback("${VAKRI_SERVICE_URL}" service_local)
  vakri_url_is_loopback("${VAKRI_UPDATE_ENDPOINT}" update_local)
  if(NOT service_local OR NOT update_local)
    list(JOIN test_settings " and " named)
    message(FATAL_ERROR "${named} may only be set in a test build: a program built with them trusts a test "
      "certificate authority or lets a driver control its window, so both VAKRI_SERVICE_URL "
      "(${VAKRI_SERVICE_URL}) and VAKRI_UPDATE_ENDPOINT (${VAKRI_UPDATE_ENDPOINT}) must name a loopback "
      "host (127.0.0.0/8, ::1 or localhost).")
  endif()
endfunction()
