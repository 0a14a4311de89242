# Run with cmake -P: -DSOURCE_DIR=<the source tree> -DWORK_DIR=<a scratch directory>.
# Which service and update addresses count as this computer, and that a release configured with a
# test-only setting stops at once with the reason.
include(${SOURCE_DIR}/cmake/test_authority.cmake)

set(failures "")
foreach(case
    "https://127.0.0.1:47443|TRUE"
    "https://127.255.3.4/path|TRUE"
    "https://localhost|TRUE"
    "HTTPS://LocalHost:9/x|TRUE"
    "https://[::1]:8443/latest.json|TRUE"
    "https://user@127.0.0.1/|TRUE"
    "https://print.vakri.com|FALSE"
    "https://128.0.0.1|FALSE"
    "https://127.0.0.1.example.com/|FALSE"
    "https://localhost.example.com|FALSE"
    "https://127.0.0.1@print.vakri.com/|FALSE"
    "https://print.vakri.com\\@127.0.0.1/|FALSE"
    "https://localhost\\print.vakri.com/|FALSE"
    "https://[::2]/|FALSE"
    "https://127.0.0.256/|FALSE"
    "127.0.0.1|FALSE"
    "not a url|FALSE")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 url)
  list(GET parts 1 expected)
  vakri_url_is_loopback("${url}" got)
  if(NOT got STREQUAL expected)
    string(APPEND failures "  ${url}: loopback ${got}, expected ${expected}\n")
  endif()
endforeach()

# The release preset with each test-only setting: the configuration must fail, and say why.
foreach(setting "-DVAKRI_TEST_CA_FILE=${WORK_DIR}/ca.pem" "-DVAKRI_AUTOMATION=ON")
  file(REMOVE_RECURSE ${WORK_DIR}/release)
  execute_process(
    COMMAND ${CMAKE_COMMAND} --preset release -B ${WORK_DIR}/release ${setting}
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    string(APPEND failures "  release with ${setting} configured\n")
  elseif(NOT output MATCHES "may only be set in a test build")
    string(APPEND failures "  release with ${setting} failed without the reason:\n${output}\n")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR}/release)

if(failures)
  message(FATAL_ERROR "test authority checks:\n${failures}")
endif()
