# The pairing page: the Vite build of ui/ into ${VAKRI_DIST_DIR}, which the shell embeds, and the
# page's unit tests and real-browser check. Each build directory builds its own page because the
# cloud print service's address is compiled into it.
find_program(VAKRI_NPM npm)
find_program(VAKRI_NPX npx)
find_program(VAKRI_NODE node)
if(NOT VAKRI_NPM OR NOT VAKRI_NPX OR NOT VAKRI_NODE)
  message(FATAL_ERROR "The pairing page needs Node.js and npm; scripts/bootstrap installs them")
endif()

set(VAKRI_UI_DIR ${PROJECT_SOURCE_DIR}/ui)

# The page's packages, exactly as the lock file names them. The stamp is the one scripts/bootstrap
# leaves, so whichever of the two ran last, the other does not install again.
set(VAKRI_UI_MODULES_STAMP ${VAKRI_UI_DIR}/node_modules/.vakri-lock)
add_custom_command(
  OUTPUT ${VAKRI_UI_MODULES_STAMP}
  COMMAND ${VAKRI_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E copy ${VAKRI_UI_DIR}/package-lock.json ${VAKRI_UI_MODULES_STAMP}
  DEPENDS ${VAKRI_UI_DIR}/package.json ${VAKRI_UI_DIR}/package-lock.json
  WORKING_DIRECTORY ${VAKRI_UI_DIR}
  COMMENT "Installing the pairing page's npm packages"
  VERBATIM)

# Only what goes into the page; editing a test does not rebuild it.
file(GLOB_RECURSE VAKRI_UI_SOURCES CONFIGURE_DEPENDS
  ${VAKRI_UI_DIR}/src/*.ts ${VAKRI_UI_DIR}/src/*.tsx ${VAKRI_UI_DIR}/src/*.css ${VAKRI_UI_DIR}/public/*)
list(FILTER VAKRI_UI_SOURCES EXCLUDE REGEX "(\\.test\\.tsx?$|/src/test/)")

# The service address as a file that changes only with the setting, so that a new address
# rebuilds the page under every generator.
set(VAKRI_UI_SETTINGS ${CMAKE_BINARY_DIR}/vakri_page.settings)
file(CONFIGURE OUTPUT ${VAKRI_UI_SETTINGS} CONTENT "VITE_SERVICE_URL=${VAKRI_SERVICE_URL}\n")

set(VAKRI_UI_STAMP ${CMAKE_BINARY_DIR}/vakri_page.stamp)
add_custom_command(
  OUTPUT ${VAKRI_UI_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env VITE_SERVICE_URL=${VAKRI_SERVICE_URL}
          ${VAKRI_NPM} run --silent build -- --outDir ${VAKRI_DIST_DIR} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${VAKRI_UI_STAMP}
  DEPENDS ${VAKRI_UI_SOURCES} ${VAKRI_UI_MODULES_STAMP} ${VAKRI_UI_SETTINGS}
          ${VAKRI_UI_DIR}/index.html ${VAKRI_UI_DIR}/vite.config.ts ${VAKRI_UI_DIR}/tsconfig.json
          ${VAKRI_UI_DIR}/package.json ${VAKRI_UI_DIR}/package-lock.json
  WORKING_DIRECTORY ${VAKRI_UI_DIR}
  COMMENT "Building the pairing page into ${VAKRI_DIST_DIR}"
  VERBATIM)
add_custom_target(vakri_page ALL DEPENDS ${VAKRI_UI_STAMP})

# The page has no native code, so the sanitizer build does not run its tests a second time.
if(VAKRI_BUILD_TESTS AND NOT VAKRI_SANITIZE)
  add_test(NAME ui_unit COMMAND ${VAKRI_NPX} --no vitest run WORKING_DIRECTORY ${VAKRI_UI_DIR})
  set_tests_properties(ui_unit PROPERTIES TIMEOUT 300 LABELS ui)

  # Builds its own copy of the page against a fake service on 127.0.0.1 and drives it in Chromium.
  find_program(VAKRI_CHROMIUM NAMES chromium chromium-browser)
  set(VAKRI_UI_BROWSER_OUTPUT ${CMAKE_BINARY_DIR}/test-output/ui)
  add_test(NAME ui_browser
    COMMAND ${VAKRI_NODE} browser-check/check.mjs --out ${VAKRI_UI_BROWSER_OUTPUT}
            --chromium $<IF:$<BOOL:${VAKRI_CHROMIUM}>,${VAKRI_CHROMIUM},/usr/bin/chromium>
    WORKING_DIRECTORY ${VAKRI_UI_DIR})
  set_tests_properties(ui_browser PROPERTIES TIMEOUT 300 LABELS ui)
endif()
