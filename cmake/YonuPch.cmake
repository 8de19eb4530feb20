# Precompiled headers for clang builds. Most sources spend seconds parsing the
# same standard library, JSON and GoogleTest headers before their own first
# line; three headers precompiled once are loaded by every target instead.
# clang refuses a header precompiled for position-independent executables in
# a library's source and the other way round, hence one per kind of target:
#   yonu_pch_lib   static and object libraries (-fPIC)
#   yonu_pch_exe   programs (-fPIE)
#   yonu_pch_test  programs that link GoogleTest
# clang loads a header precompiled without a macro the target defines and
# parses the target's sources as if the headers had seen it: a target whose
# compile definitions (its own, its folder's and its libraries'; our own
# macros and cpp-httplib's aside, which those headers never read) differ from
# those of yonu_pch_<kind> gets a header precompiled with its own
# definitions, yonu_pch_<kind>_<n>; one whose definitions cannot be read at
# configure time (generator expressions) gets none. The target yonu_pch
# builds them all.
# Targets that set compile options of their own (the browser's web extension
# drops the sanitisers) and shared libraries keep parsing the headers.
option(YONU_PCH "Precompile the common headers (clang only)" ON)

# A header added here must not read macros named YONU_* or CPPHTTPLIB_*
# (cpp-httplib's own header does): those are left out when the targets'
# definitions are compared (yonu_pch_definitions).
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

  add_custom_target(yonu_pch DEPENDS yonu_pch_lib yonu_pch_exe yonu_pch_test)
  foreach(t yonu_pch_lib yonu_pch_exe yonu_pch_test)
    target_compile_options(${t} PRIVATE ${no_stamp})
    set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
    yonu_pch_launcher(${t})
  endforeach()
endfunction()

# A header precompiled in one folder names that folder's files: ccache
# serves it to no other folder (YONU_CCACHE_PCH_LAUNCHER, CMakeLists.txt).
function(yonu_pch_launcher target)
  if(YONU_CCACHE_PCH_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${YONU_CCACHE_PCH_LAUNCHER}")
  endif()
endfunction()

# `text` with its generator expressions of constants worked out ($<BOOL:>,
# $<NOT:>, $<AND:>, $<OR:>, $<0:>, $<1:>); "?" when any other is left.
function(yonu_pch_constant_genex text out)
  while(text MATCHES "\\$<([A-Z01]+):([^$<>]*)>")
    set(whole "${CMAKE_MATCH_0}")
    set(op "${CMAKE_MATCH_1}")
    set(arg "${CMAKE_MATCH_2}")
    if(op STREQUAL "BOOL")
      if(arg)
        set(value 1)
      else()
        set(value 0)
      endif()
    elseif(op STREQUAL "NOT" AND arg MATCHES "^[01]$")
      math(EXPR value "1 - ${arg}")
    elseif(op STREQUAL "AND" AND arg MATCHES "^[01](,[01])*$")
      string(FIND "${arg}" "0" zero)
      if(zero EQUAL -1)
        set(value 1)
      else()
        set(value 0)
      endif()
    elseif(op STREQUAL "OR" AND arg MATCHES "^[01](,[01])*$")
      string(FIND "${arg}" "1" one)
      if(one EQUAL -1)
        set(value 0)
      else()
        set(value 1)
      endif()
    elseif(op STREQUAL "0")
      set(value "")
    elseif(op STREQUAL "1")
      set(value "${arg}")
    else()
      set(${out} "?" PARENT_SCOPE)
      return()
    endif()
    string(REPLACE "${whole}" "${value}" text "${text}")
  endwhile()
  if(text MATCHES "\\$<")
    set(text "?")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The compile definitions a target's sources see: its folder's, its own and
# the usage requirements of the libraries it links, sorted; "?" when one of
# them is a generator expression, known only when the build is generated.
function(yonu_pch_definitions target out)
  get_target_property(dir ${target} SOURCE_DIR)
  get_property(defs DIRECTORY ${dir} PROPERTY COMPILE_DEFINITIONS)
  get_target_property(own ${target} COMPILE_DEFINITIONS)
  if(own)
    list(APPEND defs ${own})
  endif()
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue)
  endif()
  set(seen)
  while(queue)
    list(POP_FRONT queue lib)
    # What a static library links privately reaches its users as
    # $<LINK_ONLY:...>: linked, not compiled with.
    if(lib MATCHES "^\\$<LINK_ONLY:")
      continue()
    endif()
    if(lib MATCHES "^\\$<TARGET_NAME_IF_EXISTS:([^$<>]+)>$")
      if(NOT TARGET ${CMAKE_MATCH_1})
        continue()
      endif()
      set(lib ${CMAKE_MATCH_1})
    endif()
    if(lib MATCHES "\\$<")
      set(${out} "?" PARENT_SCOPE)
      return()
    endif()
    if(lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    if(NOT TARGET ${lib})
      continue()
    endif()
    get_target_property(more ${lib} INTERFACE_COMPILE_DEFINITIONS)
    if(more)
      list(APPEND defs ${more})
    endif()
    get_target_property(next ${lib} INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND queue ${next})
    endif()
  endwhile()
  # Generator expressions of constants (JSON's switches) are worked out here;
  # one that reads the target, the language or the configuration is known
  # only when the build is generated.
  set(plain)
  foreach(d ${defs})
    # The precompiled headers never read our own macros nor cpp-httplib's
    # (which stays out of them): a target may define any of these, paths of
    # other targets included, and still load the common header.
    if(d MATCHES "^(YONU|CPPHTTPLIB)_[A-Za-z0-9_]*(=|$)")
      continue()
    endif()
    yonu_pch_constant_genex("${d}" d)
    if(d STREQUAL "?")
      set(${out} "?" PARENT_SCOPE)
      return()
    endif()
    if(NOT d STREQUAL "")
      list(APPEND plain "${d}")
    endif()
  endforeach()
  set(defs ${plain})
  list(REMOVE_DUPLICATES defs)
  list(SORT defs)
  set(${out} "${defs}" PARENT_SCOPE)
endfunction()

# The precompiled header of kind `from` (yonu_pch_lib, _exe or _test) made
# with the definitions `defs`, created the first time such a set is asked for.
function(yonu_pch_for from defs out)
  yonu_pch_definitions(${from} base)
  if("${defs}" STREQUAL "${base}")
    set(${out} ${from} PARENT_SCOPE)
    return()
  endif()
  get_property(made GLOBAL PROPERTY YONU_PCH_MADE_${from})
  list(LENGTH made n)
  set(i 0)
  while(i LESS n)
    get_property(made_defs GLOBAL PROPERTY YONU_PCH_DEFS_${from}_${i})
    if("${made_defs}" STREQUAL "${defs}")
      set(${out} ${from}_${i} PARENT_SCOPE)
      return()
    endif()
    math(EXPR i "${i} + 1")
  endwhile()
  set(name ${from}_${n})
  get_target_property(type ${from} TYPE)
  get_target_property(anchor ${from} SOURCES)
  get_target_property(libs ${from} LINK_LIBRARIES)
  get_target_property(options ${from} COMPILE_OPTIONS)
  get_target_property(headers ${from} PRECOMPILE_HEADERS)
  if(type STREQUAL "STATIC_LIBRARY")
    add_library(${name} STATIC ${anchor})
  else()
    add_executable(${name} ${anchor})
  endif()
  target_link_libraries(${name} PRIVATE ${libs})
  target_compile_options(${name} PRIVATE ${options})
  target_compile_definitions(${name} PRIVATE ${defs})
  target_precompile_headers(${name} PRIVATE ${headers})
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  yonu_pch_launcher(${name})
  add_dependencies(yonu_pch ${name})
  yonu_pch_definitions(${name} check)
  if(NOT "${check}" STREQUAL "${defs}")
    message(FATAL_ERROR "${name}: precompiled with ${check}, wanted ${defs}")
  endif()
  set_property(GLOBAL APPEND PROPERTY YONU_PCH_MADE_${from} ${name})
  set_property(GLOBAL PROPERTY YONU_PCH_DEFS_${from}_${n} "${defs}")
  set(${out} ${name} PARENT_SCOPE)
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
    yonu_pch_definitions(${t} defs)
    if(defs STREQUAL "?")
      continue()
    endif()
    yonu_pch_for(${from} "${defs}" from)
    target_precompile_headers(${t} REUSE_FROM ${from})
  endforeach()
endfunction()
