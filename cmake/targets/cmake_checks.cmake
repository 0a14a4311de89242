# Checks of the build's own rules: configure steps only, nothing is built.
if(VAKRI_BUILD_TESTS)
  add_test(NAME cmake.test_authority_only_in_test_builds
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/test-authority
            -P ${CMAKE_SOURCE_DIR}/tests/cmake/test_authority_test.cmake)
endif()
