# The self-update: the release manifest's address and the key that update archives must be signed
# with, fixed when the program is built.
#
# A release build passes the vendor's key with -DVAKRI_UPDATE_PUBKEY=... . Any other build gets a
# key whose secret half was thrown away when it was made, so that such a build can install nothing.
set(VAKRI_UPDATE_PUBKEY_DEFAULT
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDEzRjBCRDFDOTAxRjdBMQpSV1NoOXdISjBRcy9RYzZoWms1Qzc5NzNSd1VyYmU5ckhkSVBpUUptU29ic0NJT3JvUGhGL3A2TQo=")
set(_vakri_update_pubkey "${VAKRI_UPDATE_PUBKEY}")
if(_vakri_update_pubkey STREQUAL "")
  set(_vakri_update_pubkey "${VAKRI_UPDATE_PUBKEY_DEFAULT}")
endif()

# Only the one file that hands the settings out sees them, so a changed key rebuilds only that file.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/config/update_settings.cpp PROPERTIES
  COMPILE_DEFINITIONS "VAKRI_UPDATE_ENDPOINT=\"${VAKRI_UPDATE_ENDPOINT}\";VAKRI_UPDATE_PUBKEY=\"${_vakri_update_pubkey}\"")

if(VAKRI_BUILD_TESTS)
  # The test fixtures build archives and base64 texts themselves.
  target_link_libraries(vakri_test_support PUBLIC PkgConfig::SODIUM PkgConfig::ARCHIVE)
endif()

if(VAKRI_BUILD_TESTS)
  # A real program of this machine that the update tests install, check and run; small, and
  # without the sanitizers, since the tests copy its bytes into many archives.
  add_executable(vakri_release_program tests/update/release_program.c)
  target_link_libraries(vakri_release_program PRIVATE vakri_warnings)
  target_compile_options(vakri_release_program PRIVATE -g0 -fno-sanitize=all)
  target_link_options(vakri_release_program PRIVATE -fno-sanitize=all)
  add_dependencies(vakri_test_support vakri_release_program)
  target_compile_definitions(vakri_test_support PUBLIC
    VAKRI_RELEASE_PROGRAM="$<TARGET_FILE:vakri_release_program>")
endif()
