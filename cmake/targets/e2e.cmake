# End-to-end runs: the real program in a real window (Xvfb + openbox, driven by WebKitWebDriver)
# against a fake cloud service and fake printers on 127.0.0.1. They need the automation build of
# the `e2e` preset: VAKRI_AUTOMATION on, the service address an HTTPS port on 127.0.0.1 (the fake
# service listens there, so the address is fixed when the build is configured) and this build's
# own test CA trusted by the program.
if(NOT VAKRI_BUILD_TESTS)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "e2e: no python3, end-to-end runs not registered")
  return()
endif()

set(VAKRI_E2E_DIR ${CMAKE_CURRENT_LIST_DIR}/../../tests/e2e)
cmake_path(NORMAL_PATH VAKRI_E2E_DIR)
set(VAKRI_E2E_OUTPUT ${CMAKE_BINARY_DIR}/test-output/e2e)
# Made by test_tls.cmake, which is included after this file.
set(VAKRI_E2E_TLS_DIR ${CMAKE_BINARY_DIR}/test-tls)

# The harness's own pieces need no program; once per machine is enough, so not in the sanitizer
# build.
if(NOT VAKRI_SANITIZE)
  add_test(NAME e2e_harness COMMAND ${Python3_EXECUTABLE} -m unittest -v test_harness
           WORKING_DIRECTORY ${VAKRI_E2E_DIR})
  set_tests_properties(e2e_harness PROPERTIES LABELS "e2e-harness" TIMEOUT 180
    ENVIRONMENT "VAKRI_E2E_TLS_DIR=${VAKRI_E2E_TLS_DIR};PYTHONDONTWRITEBYTECODE=1")
endif()

if(NOT VAKRI_AUTOMATION OR NOT TARGET vakri-print)
  return()
endif()
if(NOT VAKRI_SERVICE_URL MATCHES "^https://127\\.0\\.0\\.1:([0-9]+)/?$")
  message(WARNING "e2e: VAKRI_SERVICE_URL (${VAKRI_SERVICE_URL}) is not https://127.0.0.1:<port>; "
                  "the end-to-end runs need it to be, so they are not registered")
  return()
endif()
set(VAKRI_E2E_SERVICE_PORT ${CMAKE_MATCH_1})
if(NOT VAKRI_TEST_CA_FILE STREQUAL "${VAKRI_E2E_TLS_DIR}/ca.pem")
  message(WARNING "e2e: VAKRI_TEST_CA_FILE should be ${VAKRI_E2E_TLS_DIR}/ca.pem, the CA of the fake service")
endif()

# The application name the automation build reports to the driver; the session is refused when it
# differs, which catches a build that is not ours.
set(VAKRI_E2E_BROWSER_NAME "vakri-print" CACHE STRING "Application name of the automation build")

# One test per scenario class of test_agent.py. They share the service port and the
# single-instance socket under /tmp, so they never run side by side.
set(VAKRI_E2E_RUNS PairingRun RefusingPrinterRun RevokedPairingRun DisconnectRun RestartRun CrashRun SecretsRun)
foreach(run IN LISTS VAKRI_E2E_RUNS)
  add_test(NAME e2e.${run} COMMAND ${Python3_EXECUTABLE} -m unittest -v test_agent.${run}
           WORKING_DIRECTORY ${VAKRI_E2E_DIR})
  set_tests_properties(e2e.${run} PROPERTIES
    LABELS "e2e"
    TIMEOUT 300
    RESOURCE_LOCK vakri_e2e_service
    ENVIRONMENT "VAKRI_E2E_BINARY=$<TARGET_FILE:vakri-print>;VAKRI_E2E_SERVICE_PORT=${VAKRI_E2E_SERVICE_PORT};VAKRI_E2E_TLS_DIR=${VAKRI_E2E_TLS_DIR};VAKRI_E2E_OUTPUT=${VAKRI_E2E_OUTPUT};VAKRI_E2E_BROWSER_NAME=${VAKRI_E2E_BROWSER_NAME};PYTHONDONTWRITEBYTECODE=1")
endforeach()
