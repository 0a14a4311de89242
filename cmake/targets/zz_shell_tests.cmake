# The shell's tests: services and assets without a display, the window and the bridge in a real
# web view, and the real program. The last two start their own X server (Xvfb + openbox).
if(VAKRI_BUILD_TESTS AND TARGET vakri_shell)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

  add_library(vakri_shell_test_support STATIC tests/shell/support/process.cpp tests/shell/support/x11.cpp)
  target_include_directories(vakri_shell_test_support PUBLIC tests)
  target_link_libraries(vakri_shell_test_support PUBLIC PkgConfig::X11 PkgConfig::GTK3 PRIVATE vakri_warnings)

  set(VAKRI_TEST_OUTPUT_DIR ${CMAKE_BINARY_DIR}/test-output)
  foreach(suite vakri_shell_tests vakri_shell_window_tests vakri_program_tests)
    add_executable(${suite})
    target_link_libraries(${suite} PRIVATE vakri_shell vakri_test_support vakri_shell_test_support vakri_warnings
      PkgConfig::SODIUM PkgConfig::BROTLI)
    target_compile_definitions(${suite} PRIVATE
      VAKRI_EMBEDDED_PAGE_DIR="${VAKRI_EMBEDDED_PAGE_DIR}"
      VAKRI_PROGRAM="$<TARGET_FILE:vakri-print>"
      VAKRI_TEST_OUTPUT_DIR="${VAKRI_TEST_OUTPUT_DIR}")
  endforeach()
  # The embedded page is checked as the program has it; the window's tests use the shell's own
  # test page, whose script lets them reach the bridge.
  target_sources(vakri_shell_tests PRIVATE tests/shell/assets_test.cpp tests/shell/services_test.cpp)
  target_sources(vakri_shell_tests PRIVATE tests/shell/glib_log_test.cpp tests/shell/restart_test.cpp)
  target_link_libraries(vakri_shell_tests PRIVATE vakri_embedded_page GTest::gtest_main)
  target_sources(vakri_shell_window_tests PRIVATE tests/shell/window_test.cpp)
  target_link_libraries(vakri_shell_window_tests PRIVATE vakri_embedded_test_page GTest::gtest)
  target_compile_definitions(vakri_shell_window_tests PRIVATE VAKRI_TEST_PAGE_DIR="${VAKRI_SHELL_TEST_PAGE_DIR}")
  target_sources(vakri_program_tests PRIVATE tests/shell/program_test.cpp)
  target_link_libraries(vakri_program_tests PRIVATE vakri_embedded_page GTest::gtest_main)
  add_dependencies(vakri_program_tests vakri-print)

  # GTK and WebKit keep caches for the life of the process; the leak checker would report them.
  set(_vakri_gui_env "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
  gtest_discover_tests(vakri_shell_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  gtest_discover_tests(vakri_shell_window_tests DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 180 ENVIRONMENT "${_vakri_gui_env}" LABELS xvfb)
  # The program's single-instance socket has a fixed path: its tests run one at a time.
  gtest_discover_tests(vakri_program_tests DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 240 ENVIRONMENT "${_vakri_gui_env}" RUN_SERIAL TRUE LABELS xvfb)
endif()
