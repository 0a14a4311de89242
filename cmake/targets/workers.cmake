# The fake cloud service of the tests is an HTTPS server on loopback (cpp-httplib over OpenSSL).
if(VAKRI_BUILD_TESTS)
  find_package(OpenSSL REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(vakri_test_support PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
endif()
