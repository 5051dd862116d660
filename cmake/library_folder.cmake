# The Pd library folder kestrin/: the two externals, kestrin~ and
# kestrin-analyze, with their help patches and the example (a WAV and its
# analysis), the command kestrin-analyze-SYSTEM-CPU (where it is built), README
# and LICENSE. Pd 0.53 and later look in
# ~/.local/lib/pd/extra and /usr/local/lib/pd-externals, among others:
#   cmake --install build --prefix ~/.local/lib/pd/extra
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr/local/lib/pd-externals CACHE PATH "Where kestrin/ goes" FORCE)
endif()

# The system and CPU, as deken names them.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  set(KESTRIN_DEKEN_CPU amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(KESTRIN_DEKEN_CPU arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "armv7")
  set(KESTRIN_DEKEN_CPU armv7)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "i.86")
  set(KESTRIN_DEKEN_CPU i386)
else()
  set(KESTRIN_DEKEN_CPU ${CMAKE_SYSTEM_PROCESSOR})
endif()
if(WIN32)
  set(KESTRIN_DEKEN_OS Windows)
elseif(APPLE)
  set(KESTRIN_DEKEN_OS Darwin)
else()
  set(KESTRIN_DEKEN_OS Linux)
endif()
# The command carries its platform in its name, kestrin-analyze-linux-amd64,
# kestrin-analyze-windows-amd64.exe, ...: a folder holding every platform's
# external holds every platform's command too.
string(TOLOWER "kestrin-analyze-${KESTRIN_DEKEN_OS}-${KESTRIN_DEKEN_CPU}${CMAKE_EXECUTABLE_SUFFIX}"
  KESTRIN_COMMAND_NAME)
if(TARGET kestrin-analyze)
  install(PROGRAMS $<TARGET_FILE:kestrin-analyze> DESTINATION kestrin RENAME ${KESTRIN_COMMAND_NAME})
endif()
install(TARGETS kestrin_external LIBRARY DESTINATION kestrin RUNTIME DESTINATION kestrin)
if(TARGET kestrin_analyze_external)
  install(TARGETS kestrin_analyze_external LIBRARY DESTINATION kestrin RUNTIME DESTINATION kestrin)
  install(FILES ${PROJECT_SOURCE_DIR}/help/kestrin-analyze-help.pd DESTINATION kestrin)
endif()
install(FILES
  ${PROJECT_SOURCE_DIR}/help/kestrin~-help.pd
  ${PROJECT_SOURCE_DIR}/help/kestrin-example.txt
  ${PROJECT_SOURCE_DIR}/help/kestrin-example.wav
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION kestrin)

# The same folder as a deken package: kestrin[vVERSION](OS-CPU-FLOATSIZE).dek,
# a zip archive holding kestrin/ alone; FLOATSIZE is Pd's, 32 or 64.
set(KESTRIN_DEKEN_FILE "kestrin[v${PROJECT_VERSION}](${KESTRIN_DEKEN_OS}-${KESTRIN_DEKEN_CPU}-${KESTRIN_PD_FLOATSIZE}).dek")
add_custom_target(deken
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DOUT_DIR=${CMAKE_BINARY_DIR}
          -DFILE=${KESTRIN_DEKEN_FILE} -P ${PROJECT_SOURCE_DIR}/cmake/deken.cmake
  COMMENT "Writing ${KESTRIN_DEKEN_FILE}"
  VERBATIM)
add_dependencies(deken kestrin_external)
if(TARGET kestrin_analyze_external)
  add_dependencies(deken kestrin_analyze_external)
endif()
if(TARGET kestrin-analyze)
  add_dependencies(deken kestrin-analyze)
endif()
