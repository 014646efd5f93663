# Libraries that only some commands need are opened with dlopen on first use
# rather than linked (src/core/system_library.h): a linked library costs every
# start of the program, `zelkor help` included, its mapping, relocations and
# touched pages.
#   zelkor_runtime_library(VAR LIBRARY)
# sets VAR to LIBRARY's soname, the name the program opens, and records the
# library so that the Debian package depends on the package that provides it
# (dpkg-shlibdeps only sees linked libraries; cmake/install.cmake).
include_guard(GLOBAL)

function(zelkor_runtime_library var library)
  if(NOT CMAKE_OBJDUMP)
    find_program(CMAKE_OBJDUMP objdump REQUIRED)
  endif()
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library} OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT dump MATCHES "SONAME +([^ \n]+)")
    message(FATAL_ERROR "Cannot read the soname of ${library}")
  endif()
  set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY ZELKOR_RUNTIME_LIBRARIES "${library}|${CMAKE_MATCH_1}")
endfunction()
