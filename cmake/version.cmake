# The versions of a build's version resources, taken from the texts the
# program shows, so that the two cannot disagree and each version is written
# once: scripts/version.py reads them (the product version from the window's
# "Version: ..." line in app/texts.cpp, the file version from the About box's
# "Loader Version A.B_C_xp" line in app/sorvik.rc), for this build as for the
# release scripts. The resource scripts include the header written here.
set(version_script ${CMAKE_SOURCE_DIR}/scripts/version.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${version_script} ${CMAKE_SOURCE_DIR}/app/texts.cpp ${CMAKE_SOURCE_DIR}/app/sorvik.rc)

execute_process(COMMAND ${Python3_EXECUTABLE} -B ${version_script} --source ${CMAKE_SOURCE_DIR} cmake
                OUTPUT_VARIABLE versions ERROR_VARIABLE version_error RESULT_VARIABLE version_result
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT version_result EQUAL 0)
  message(FATAL_ERROR "version: ${version_error}")
endif()
list(GET versions 0 SORVIK_PRODUCT_VERSION_TEXT)
list(GET versions 1 SORVIK_PRODUCT_VERSION_NUMBERS)
list(GET versions 2 SORVIK_FILE_VERSION_TEXT)
list(GET versions 3 SORVIK_FILE_VERSION_NUMBERS)

set(SORVIK_VERSION_INCLUDE ${CMAKE_BINARY_DIR}/version)
file(CONFIGURE OUTPUT ${SORVIK_VERSION_INCLUDE}/sorvik_version.h CONTENT [[
// Written by cmake/version.cmake from the texts the program shows.
#define SORVIK_PRODUCT_VERSION_TEXT "@SORVIK_PRODUCT_VERSION_TEXT@"
#define SORVIK_PRODUCT_VERSION_NUMBERS @SORVIK_PRODUCT_VERSION_NUMBERS@
#define SORVIK_FILE_VERSION_TEXT "@SORVIK_FILE_VERSION_TEXT@"
#define SORVIK_FILE_VERSION_NUMBERS @SORVIK_FILE_VERSION_NUMBERS@
]] @ONLY)
