# A certificate authority and a server certificate for 127.0.0.1 and localhost, made once per
# build directory, for the fake HTTPS peers of the tests. Nothing here reaches a release build.
if(VAKRI_BUILD_TESTS)
  set(VAKRI_TEST_TLS_DIR ${CMAKE_BINARY_DIR}/test-tls)
  if(NOT EXISTS ${VAKRI_TEST_TLS_DIR}/server.pem)
    file(MAKE_DIRECTORY ${VAKRI_TEST_TLS_DIR})
    file(WRITE ${VAKRI_TEST_TLS_DIR}/server.ext
      "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")
    execute_process(
      COMMAND openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Vakri Test CA"
              -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
              -keyout ca-key.pem -out ca.pem
      COMMAND_ERROR_IS_FATAL ANY WORKING_DIRECTORY ${VAKRI_TEST_TLS_DIR} OUTPUT_QUIET ERROR_QUIET)
    execute_process(
      COMMAND openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server-key.pem -out server.csr
      COMMAND_ERROR_IS_FATAL ANY WORKING_DIRECTORY ${VAKRI_TEST_TLS_DIR} OUTPUT_QUIET ERROR_QUIET)
    execute_process(
      COMMAND openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 3650
              -extfile server.ext -out server.pem
      COMMAND_ERROR_IS_FATAL ANY WORKING_DIRECTORY ${VAKRI_TEST_TLS_DIR} OUTPUT_QUIET ERROR_QUIET)
  endif()
  # ca.pem: what clients trust; server.pem + server-key.pem: what the fake peers present.
  target_compile_definitions(vakri_test_support PUBLIC VAKRI_TEST_TLS_DIR="${VAKRI_TEST_TLS_DIR}")
endif()
