# Unity builds, one unity source per source directory.
#
# With TARNVELDE_UNITY_BUILD=ON (scripts/test.sh turns it on) every source of a
# target is compiled as part of one unity source per directory: the headers
# (the standard library's, GoogleTest's, ours) are parsed once per directory
# instead of once per file, which takes about 40 % off a cold build. Grouping
# by directory rather than by batches of N keeps the unity sources stable when
# a file is added, so ccache still hits for every other directory.
#
# Files that cannot share a translation unit (kernels compiled for another
# instruction set, files whose file-local names collide with a neighbour's)
# are passed as EXCLUDE and compiled on their own.

option(TARNVELDE_UNITY_BUILD "Compile each source directory as one unity source" OFF)

# tarnvelde_unity_by_directory(<target> <root> [EXCLUDE <file>...])
#   <root>: directory the groups are named relative to; EXCLUDE: paths relative
#   to <root>, or globs such as "*_avx2.cpp" matched against the file name.
function(tarnvelde_unity_by_directory target root)
  if(NOT TARNVELDE_UNITY_BUILD)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXCLUDE")
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC takes an included .cpp for a header and warns about every class whose
  # member has a type from its anonymous namespace.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(sources ${target} SOURCES)
  foreach(src ${sources})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${root} OUTPUT_VARIABLE rel)
    cmake_path(GET rel FILENAME name)
    set(excluded FALSE)
    foreach(pattern ${arg_EXCLUDE})
      if(rel STREQUAL pattern)
        set(excluded TRUE)
      elseif(pattern MATCHES "[*?]")
        string(REPLACE "." "\\." regex "${pattern}")
        string(REPLACE "*" ".*" regex "${regex}")
        string(REPLACE "?" "." regex "${regex}")
        if(name MATCHES "^${regex}$")
          set(excluded TRUE)
        endif()
      endif()
    endforeach()
    if(excluded)
      continue()
    endif()
    cmake_path(GET rel PARENT_PATH dir)
    if(dir STREQUAL "")
      cmake_path(GET root FILENAME dir)
    endif()
    set_property(SOURCE ${abs} TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "${dir}")
  endforeach()
endfunction()

# tarnvelde_precompile(<target> HEADERS <header>... [SKIP <glob>...])
#   With TARNVELDE_UNITY_BUILD=ON, compiles <header>... (system headers such as
#   <vector> or <gtest/gtest.h>; never our own, whose namespaces and names
#   would then reach every unit) once for <target> and gives the result to
#   every one of its units. Sources whose file name matches a SKIP glob (the
#   kernels built for other instruction sets) parse their headers themselves.
#   The plain build keeps every file's own include list honest.
function(tarnvelde_precompile target)
  if(NOT TARNVELDE_UNITY_BUILD)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "HEADERS;SKIP")
  target_precompile_headers(${target} PRIVATE ${arg_HEADERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # ccache sees the precompiled header through the preprocessor only with
    # this (its manual, "Precompiled headers").
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(src ${sources})
    cmake_path(GET src FILENAME name)
    foreach(pattern ${arg_SKIP})
      string(REPLACE "." "\\." regex "${pattern}")
      string(REPLACE "*" ".*" regex "${regex}")
      string(REPLACE "?" "." regex "${regex}")
      if(name MATCHES "^${regex}$")
        set_property(SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()
