# yonu_add_gtest(<name> SOURCES <files...> [LIBS <targets...>]
#                [RESOURCE_LOCK <locks...>] [LABELS <labels...>] [TIMEOUT <s>]
#                [FIXTURES_REQUIRED <fixtures...>])
# One GoogleTest executable; its cases are found when CTest runs.
include(GoogleTest)
find_package(GTest REQUIRED)

# The tests that hold the X screen run one at a time, a chain as long as a
# quarter of the suite: CTest starts the costliest first, so the chain begins
# at once and the other tests fill the remaining cores beside it (a fresh
# build folder has no measured costs yet). The whole-match runs go first.
set(YONU_DISPLAY_E2E_COST 1000)
set(YONU_DISPLAY_TEST_COST 100)

# The programs take the first "LeagueClientUx.exe" they find, so two tests
# that each start a fake League client (or run a program that looks for one,
# or check that none runs) would meet: every such test holds the
# "league_client" lock. The tests built with the fake client helper take it
# here; the others name it.
set(YONU_LEAGUE_CLIENT_LOCK league_client)

function(yonu_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK;LABELS;FIXTURES_REQUIRED" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    YONU_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    YONU_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SOURCES MATCHES "fake_client_process\\.cpp")
    list(APPEND T_RESOURCE_LOCK ${YONU_LEAGUE_CLIENT_LOCK})
  endif()
  if(T_RESOURCE_LOCK)
    # The discovered cases get their locks from a file CTest reads after
    # the discovery: a list passed with the other properties would be cut
    # at its first lock.
    set(locks_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_locks.cmake)
    file(WRITE ${locks_file}
      "if(NOT \"\${${name}_TESTS}\" STREQUAL \"\")\n  set_tests_properties(\${${name}_TESTS} PROPERTIES RESOURCE_LOCK \"${T_RESOURCE_LOCK}\")\nendif()\n")
    if("xscreen" IN_LIST T_RESOURCE_LOCK)
      list(APPEND props COST ${YONU_DISPLAY_TEST_COST})
    endif()
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_FIXTURES_REQUIRED)
    list(APPEND props FIXTURES_REQUIRED "${T_FIXTURES_REQUIRED}")
  endif()
  # Listing a sanitised program's cases can take seconds on a loaded
  # two-core machine: CMake's default of 5 s would fail the listing.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
  if(T_RESOURCE_LOCK)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${locks_file})
  endif()
endfunction()

# Every <x>_test.cpp in the calling folder becomes its own test program,
# so that one broken file does not hold the others back. The stems listed
# after LEAGUE_CLIENT_TESTS start a League client and hold its lock.
function(yonu_add_gtest_folder prefix)
  cmake_parse_arguments(T "" "" "LIBS;LEAGUE_CLIENT_TESTS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    set(lock)
    if(stem IN_LIST T_LEAGUE_CLIENT_TESTS)
      set(lock RESOURCE_LOCK ${YONU_LEAGUE_CLIENT_LOCK})
    endif()
    yonu_add_gtest(${prefix}_${stem} SOURCES ${src} LIBS ${T_LIBS} ${lock})
  endforeach()
endfunction()

# Every target below `dir`, its subfolders' included.
function(yonu_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    yonu_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# yonu_check_sources_built(<folder> [EXCLUDE <regex>])
# A test whose file is left out of the build would pass by not running: every
# C++ source under <folder> (recursively; those matching EXCLUDE aside) must
# be compiled by some target of the project, or configuring stops and names it.
# A source compiled by a custom command (the Windows programs) is named in
# the global property YONU_BUILT_BY_COMMAND.
function(yonu_check_sources_built folder)
  cmake_parse_arguments(C "" "EXCLUDE" "" ${ARGN})
  file(GLOB_RECURSE wanted CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.cc ${folder}/*.c)
  yonu_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(built)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(srcs ${t} SOURCES)
    get_target_property(dir ${t} SOURCE_DIR)
    foreach(s ${srcs})
      if(s MATCHES "^\\$<")
        continue()
      endif()
      get_filename_component(s ${s} ABSOLUTE BASE_DIR ${dir})
      list(APPEND built ${s})
    endforeach()
  endforeach()
  get_property(by_command GLOBAL PROPERTY YONU_BUILT_BY_COMMAND)
  list(APPEND built ${by_command})
  set(missing)
  foreach(w ${wanted})
    if(C_EXCLUDE AND w MATCHES "${C_EXCLUDE}")
      continue()
    endif()
    if(NOT w IN_LIST built)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${w})
      list(APPEND missing ${rel})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " missing)
    message(FATAL_ERROR "No target builds these sources, so their tests would not run:\n  ${missing}")
  endif()
endfunction()
