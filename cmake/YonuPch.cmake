# Precompiled headers for clang builds. Most sources spend seconds parsing the
# same standard library, JSON and GoogleTest headers before their own first
# line; three headers precompiled once are loaded by every target instead.
# clang refuses a header precompiled for position-independent executables in
# a library's source and the other way round, hence one per kind of target:
#   yonu_pch_lib   static and object libraries (-fPIC)
#   yonu_pch_exe   programs (-fPIE)
#   yonu_pch_test  programs that link GoogleTest
# Targets that set compile options of their own (the browser's web extension
# drops the sanitisers) and shared libraries keep parsing the headers.
option(YONU_PCH "Precompile the common headers (clang only)" ON)

set(yonu_pch_common
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
  <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <string_view> <thread> <utility> <vector> <nlohmann/json.hpp>)

function(yonu_pch_setup)
  if(NOT YONU_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  # clang also compares thread support: most targets get -pthread from the
  # thread library or GTK, so every target gets it.
  add_compile_options(-pthread)
  # libobs asks for MMX and SSE, which every x86-64 processor has; naming
  # them everywhere keeps its users' target features equal to the header's.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    add_compile_options(-mmmx -msse -msse2)
  endif()
  set(anchor ${CMAKE_BINARY_DIR}/yonu_pch_anchor.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "int main() { return 0; }\n")
  # A header precompiled without its files' times lets ccache serve the
  # sources that load it.
  set(no_stamp $<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>)

  add_library(yonu_pch_lib STATIC ${anchor})
  target_link_libraries(yonu_pch_lib PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(yonu_pch_lib PRIVATE ${yonu_pch_common})

  add_executable(yonu_pch_exe ${anchor})
  target_link_libraries(yonu_pch_exe PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(yonu_pch_exe PRIVATE ${yonu_pch_common})

  add_executable(yonu_pch_test ${anchor})
  target_link_libraries(yonu_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  target_precompile_headers(yonu_pch_test PRIVATE ${yonu_pch_common} <gtest/gtest.h>)

  foreach(t yonu_pch_lib yonu_pch_exe yonu_pch_test)
    target_compile_options(${t} PRIVATE ${no_stamp})
    set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
  endforeach()
endfunction()

function(yonu_pch_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    yonu_pch_targets_in(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once every target exists.
function(yonu_pch_apply)
  if(NOT TARGET yonu_pch_lib)
    return()
  endif()
  yonu_pch_targets_in(${PROJECT_SOURCE_DIR} targets)
  # Every target starts with the top folder's options; one that changed them
  # would not match the precompiled header.
  get_property(common_options DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  foreach(t ${targets})
    if(t MATCHES "^yonu_pch_")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    get_target_property(own_options ${t} COMPILE_OPTIONS)
    get_target_property(sources ${t} SOURCES)
    if(NOT "${own_options}" STREQUAL "${common_options}" OR NOT sources)
      continue()
    endif()
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc)$")
    if(NOT sources)
      continue()
    endif()
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      set(from yonu_pch_lib)
    elseif(type STREQUAL "EXECUTABLE")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(libs AND "GTest::gtest" IN_LIST libs)
        set(from yonu_pch_test)
      else()
        set(from yonu_pch_exe)
      endif()
    else()
      continue()
    endif()
    target_precompile_headers(${t} REUSE_FROM ${from})
  endforeach()
endfunction()
