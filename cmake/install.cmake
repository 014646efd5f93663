# Installing and packaging. `cmake --install build --prefix DIR` gives a
# working program under any prefix:
#   bin/zelkor
#   lib/zelkor/libzelkor_highlight.so      the highlighting module (dlopen'ed)
#   share/zelkor/prompts/*.txt             the model's instructions
#   share/man/man1/zelkor.1.gz
#   share/doc/zelkor/                      licences of third-party code we ship
# The program finds its module and prompts relative to its own executable
# (../lib/zelkor, ../share/zelkor/prompts), so the tree can be moved whole.
# `cpack` (from the build folder) makes zelkor_{version}_amd64.deb, whose
# dependencies dpkg-shlibdeps reads from the shared libraries it links.
include_guard(GLOBAL)

set(ZELKOR_INSTALL_BINDIR bin)
set(ZELKOR_INSTALL_MODULEDIR lib/zelkor)
set(ZELKOR_INSTALL_DATADIR share/zelkor)
set(ZELKOR_INSTALL_MANDIR share/man/man1)
set(ZELKOR_INSTALL_DOCDIR share/doc/zelkor)

install(TARGETS zelkor RUNTIME DESTINATION ${ZELKOR_INSTALL_BINDIR})
install(TARGETS zelkor_highlight LIBRARY DESTINATION ${ZELKOR_INSTALL_MODULEDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/prompts/ DESTINATION ${ZELKOR_INSTALL_DATADIR}/prompts
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        FILES_MATCHING PATTERN "*.txt")

# The man page, with the version filled in and compressed the way Debian
# keeps manual pages (gzip -n: no name or time stamp, so builds are alike).
configure_file(${CMAKE_SOURCE_DIR}/docs/zelkor.1.in ${CMAKE_BINARY_DIR}/man/zelkor.1 @ONLY)
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/man/zelkor.1.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_BINARY_DIR}/man/zelkor.1 > ${CMAKE_BINARY_DIR}/man/zelkor.1.gz
  DEPENDS ${CMAKE_BINARY_DIR}/man/zelkor.1
  VERBATIM)
add_custom_target(zelkor_man ALL DEPENDS ${CMAKE_BINARY_DIR}/man/zelkor.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/man/zelkor.1.gz DESTINATION ${ZELKOR_INSTALL_MANDIR})

# Licences. Files of other projects that are part of our sources keep their
# notices in licenses/. Code of other projects that ends up inside the binary
# (the C libraries linked from their static archives) brings the copyright
# file of the Debian package that holds the archive. Other parts of the build
# that embed third-party files add their licence texts with
#   set_property(GLOBAL APPEND PROPERTY ZELKOR_THIRD_PARTY_LICENSES <file>...)
file(GLOB zelkor_license_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/licenses/*)
install(FILES ${zelkor_license_files} DESTINATION ${ZELKOR_INSTALL_DOCDIR})

find_program(DPKG_QUERY_PROGRAM dpkg-query)
foreach(var ZELKOR_PCRE2 ZELKOR_UTF8PROC ZELKOR_GUMBO ZELKOR_CMARK ZELKOR_CMARK_EXT)
  # zelkor_c_lib names the library zelkor_static_* when it took the archive.
  if(NOT "${${var}}" MATCHES "^zelkor_static_" OR NOT ${var}_ARCHIVE OR NOT DPKG_QUERY_PROGRAM)
    continue()
  endif()
  get_filename_component(archive "${${var}_ARCHIVE}" REALPATH)
  execute_process(COMMAND ${DPKG_QUERY_PROGRAM} -S "${archive}"
                  OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(WARNING "No Debian package owns ${archive}; its licence is not installed")
    continue()
  endif()
  string(REGEX REPLACE ":.*" "" pkg "${owner}")
  # An arch-qualified name ("libpcre2-dev:amd64") keeps its doc under the plain name.
  if(EXISTS /usr/share/doc/${pkg}/copyright)
    install(FILES /usr/share/doc/${pkg}/copyright DESTINATION ${ZELKOR_INSTALL_DOCDIR}/licenses
            RENAME ${pkg}.copyright)
  else()
    message(WARNING "${pkg} has no /usr/share/doc/${pkg}/copyright; its licence is not installed")
  endif()
endforeach()

# The browser assets embedded into the program for `zelkor web` (npm packages).
file(GLOB zelkor_npm_licenses CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/node_modules/@xterm/*/LICENSE)
foreach(f ${zelkor_npm_licenses})
  get_filename_component(pkg_dir ${f} DIRECTORY)
  get_filename_component(pkg ${pkg_dir} NAME)
  install(FILES ${f} DESTINATION ${ZELKOR_INSTALL_DOCDIR}/licenses RENAME xterm-${pkg}.LICENSE)
endforeach()

# Licence texts added by other folders, collected once every folder was read.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zelkor_install_third_party_licenses)
function(zelkor_install_third_party_licenses)
  get_property(files GLOBAL PROPERTY ZELKOR_THIRD_PARTY_LICENSES)
  if(files)
    install(FILES ${files} DESTINATION ${ZELKOR_INSTALL_DOCDIR}/licenses)
  endif()
endfunction()

# --- Debian package --------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelkor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zelkor")
set(CPACK_PACKAGE_CONTACT "Zelkor developers <hello@zelkor.dev>" CACHE STRING "Maintainer field of the package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "coding assistant for the terminal")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "coding assistant for the terminal
 Zelkor streams requests to any chat-completions endpoint, shows the
 model's reasoning and answer live, and runs the tools the model asks for:
 shell commands, file reading, writing, editing and patching, search, web
 fetch, todo lists and subagents. It runs as a full-screen terminal
 application, as a one-shot command (zelkor run TEXT) and as a web server.")
set(CPACK_PACKAGE_HOMEPAGE_URL ${ZELKOR_WEB_ADDRESS})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # zelkor_{version}_{arch}.deb
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries the program opens at run time (cmake/runtime_library.cmake)
# are invisible to dpkg-shlibdeps: the package depends on them as their own
# packages' shlibs files ask, beside what dpkg-shlibdeps finds.
get_property(zelkor_runtime_libraries GLOBAL PROPERTY ZELKOR_RUNTIME_LIBRARIES)
set(zelkor_runtime_depends "")
foreach(entry ${zelkor_runtime_libraries})
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 library)
  list(GET entry 1 soname)
  get_filename_component(library "${library}" REALPATH)
  set(dep "")
  if(DPKG_QUERY_PROGRAM)
    execute_process(COMMAND ${DPKG_QUERY_PROGRAM} -S "${library}"
                    OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      string(REGEX REPLACE ":? .*" "" pkg "${owner}")
      execute_process(COMMAND ${DPKG_QUERY_PROGRAM} --control-show ${pkg} shlibs
                      OUTPUT_VARIABLE shlibs RESULT_VARIABLE rc ERROR_QUIET)
      # "libsimdjson.so.14" is listed as "libsimdjson 14 libsimdjson14 (>= 3.0.1)".
      string(REGEX REPLACE "\\.so\\.([^.]+).*$" " \\1" key "${soname}")
      string(REGEX MATCH "(^|\n)${key} [^\n]+" line "${shlibs}")
      string(REGEX REPLACE "^\n?${key} " "" dep "${line}")
      if(NOT dep)
        string(REGEX REPLACE ":.*" "" dep "${pkg}")
      endif()
    endif()
  endif()
  if(dep)
    list(APPEND zelkor_runtime_depends "${dep}")
  else()
    message(WARNING "No Debian package owns ${library}; the package does not depend on ${soname}")
  endif()
endforeach()
list(JOIN zelkor_runtime_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

# Only the program: the test and benchmark folders install nothing.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)
