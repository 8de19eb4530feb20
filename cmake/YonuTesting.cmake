# yonu_add_gtest(<name> SOURCES <files...> [LIBS <targets...>]
#                [RESOURCE_LOCK <locks...>] [LABELS <labels...>] [TIMEOUT <s>]
#                [FIXTURES_REQUIRED <fixtures...>])
# One GoogleTest executable; its cases are found when CTest runs.
include(GoogleTest)
find_package(GTest REQUIRED)

# The tests that name the "xscreen" lock read the screen, take the focus or
# listen to the default sink: each of their cases runs with an X server and
# a sound server of its own (scripts/lib/own_space.sh --session) instead of
# taking turns on the suite's, which made a chain as long as a quarter of the
# suite; a few at a time (the "xscreen" slots, yonu_write_test_locks). They
# are long, so CTest starts them first (a fresh build folder has no measured
# costs yet). The whole-program tests go before them: each counts as two
# jobs, and behind the one-job tests it would wait for two free jobs until
# the very end.
set(YONU_DISPLAY_E2E_COST 1000)
set(YONU_DISPLAY_TEST_COST 100)

# The programs take the first "LeagueClientUx.exe" or "League of Legends.exe"
# they find, system-wide: two tests that each start one (or run a program
# that looks for one, or check that none runs) would meet. Every such test
# holds this one lock: a test program built with the fake client helper, or
# depending on a fake program that runs under the client's or the game's
# name, takes it by itself; the others that start or look for one by other
# means are named below, and the script tests name the lock. Where `unshare`
# makes process spaces (YONU_OWN_PROCESS_SPACE, below), each case of a test
# program that would hold it runs in a space of its own instead
# (scripts/lib/own_space.sh --processes), where it sees no other case's
# client or game: the cases run side by side, and only the script tests, the
# root pass and the programs named further down take turns.
set(YONU_LEAGUE_CLIENT_LOCK league_client)
set(YONU_LEAGUE_PROGRAMS yonu_fake_league_client_program yonu_fake_game_process yonu_fake_game_exe
  yonu_fake_vendor_client_exe)
set(YONU_LEAGUE_CLIENT_TESTS
  input_lol_hud_test          # looks for a running client
  input_lol_keybinds_test     # its install folder comes from the running client
  platform_process_test       # spawns "League of Legends.exe" through the Wine loader
  platform_wine_loader_test   # runs "LeagueClientUx.exe" through the Wine loader
  shell_ui_commands_test      # its spectator game runs as "League of Legends.exe"
)

# The test programs whose cases act as another account through a user
# namespace of their own, mapping one of the test account's subordinate
# ids: a namespace made inside a case's own process space could not map it,
# so their cases keep the League client's lock instead.
set(YONU_ANOTHER_ACCOUNT_TESTS
  shell_ui_commands_test
)

# The tests that need root are named in one place, tests/root-tests.txt, each
# with why; every test it names gets the label "root". scripts/test runs all
# the others as the ordinary test account and these in a pass of their own as
# root. Each line's first word is a CTest name, where "*" matches any run of
# characters; YONU_ROOT_TESTS_REGEX matches any of them. The GoogleTest
# cases are only known once CTest lists them: scripts/test then checks that
# every line names a test and that the label is on exactly the tests the
# list names (scripts/lib/root_tests.py, which reads the lines as here).
set(YONU_ROOT_TESTS_FILE ${PROJECT_SOURCE_DIR}/tests/root-tests.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${YONU_ROOT_TESTS_FILE})
file(STRINGS ${YONU_ROOT_TESTS_FILE} yonu_root_lines)
set(yonu_root_patterns)
foreach(line ${yonu_root_lines})
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  if(NOT line MATCHES "^([^ \t]+)[ \t]+[^ \t]")
    message(FATAL_ERROR "${YONU_ROOT_TESTS_FILE}: \"${line}\" says no why")
  endif()
  string(REGEX REPLACE "([][.+?^$(){}|\\\\])" "\\\\\\1" pattern "${CMAKE_MATCH_1}")
  string(REPLACE "*" ".*" pattern "${pattern}")
  list(APPEND yonu_root_patterns "${pattern}")
endforeach()
list(JOIN yonu_root_patterns "|" YONU_ROOT_TESTS_REGEX)
if(YONU_ROOT_TESTS_REGEX)
  set(YONU_ROOT_TESTS_REGEX "^(${YONU_ROOT_TESTS_REGEX})$")
else()
  set(YONU_ROOT_TESTS_REGEX "^$.")
endif()

# yonu_add_whole_program_test(<name> COMMAND <command...> [TIMEOUT <s>])
# The whole-program tests (the real programs beside a fake League client and
# game) are the suite's longest. Where `unshare` can give each a process
# space of its own (on CI, and for any account the kernel lets make a user
# namespace) they run through scripts/lib/alone.sh,
# with a display and sound server of their own: no other test sees their
# client, game, windows or streams, nor they another's, so they hold no lock
# and run beside each other and the rest. Elsewhere they hold the League
# client's lock.
# Each keeps about a core busy beside its display and sound servers, and the
# sanitised engine it starts has 10 s to say "ready": each counts as two of
# CTest's jobs, so that on two cores only one other test runs beside it
# (beside two, the engine was seen missing its 10 s there).
# The tests run as the ordinary test account when root runs scripts/test:
# the check is the account's where there is one.
execute_process(COMMAND id -u OUTPUT_VARIABLE yonu_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND getent passwd yonu-tester RESULT_VARIABLE yonu_no_account OUTPUT_QUIET ERROR_QUIET)
if(yonu_uid STREQUAL "0" AND yonu_no_account EQUAL 0)
  set(yonu_unshare setpriv --reuid=yonu-tester --regid=yonu-tester --init-groups
    unshare --user --map-current-user --pid --fork --mount-proc true)
elseif(yonu_uid STREQUAL "0")
  set(yonu_unshare unshare --pid --fork --mount-proc true)
else()
  set(yonu_unshare unshare --user --map-current-user --pid --fork --mount-proc true)
endif()
execute_process(COMMAND ${yonu_unshare} RESULT_VARIABLE YONU_OWN_PROCESS_SPACE OUTPUT_QUIET ERROR_QUIET)
if(NOT YONU_OWN_PROCESS_SPACE EQUAL 0)
  message(STATUS "unshare cannot make a process space here: the whole-program tests run one at a time")
endif()
function(yonu_add_whole_program_test name)
  cmake_parse_arguments(W "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT W_TIMEOUT)
    set(W_TIMEOUT 300)
  endif()
  if(YONU_OWN_PROCESS_SPACE EQUAL 0)
    add_test(NAME ${name} COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/lib/alone.sh ${W_COMMAND})
    set(lock PROCESSORS 2)
  else()
    add_test(NAME ${name} COMMAND ${W_COMMAND})
    set(lock RESOURCE_LOCK ${YONU_LEAGUE_CLIENT_LOCK})
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT_MODIFICATION "DISPLAY=unset:;XDG_RUNTIME_DIR=unset:;PULSE_RUNTIME_PATH=unset:;PULSE_SERVER=unset:"
    ${lock} TIMEOUT ${W_TIMEOUT} COST ${YONU_DISPLAY_E2E_COST})
  set_property(TEST ${name} APPEND PROPERTY LABELS display)
endfunction()

# A test script that prints "skipped" and exits 0 would pass: every test
# added here reports a skip as exit 77, which CTest counts as one and
# scripts/test names (and fails under CI). The scripts a test runs are noted
# for yonu_check_tests_registered.
function(add_test)
  # Each argument passed on as given: ${ARGV} would split one that holds a
  # ";" (a shell command line) into several.
  set(call "_add_test(")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    string(APPEND call " [==[${ARGV${i}}]==]")
  endforeach()
  cmake_language(EVAL CODE "${call})")
  cmake_parse_arguments(A "" "NAME" "COMMAND" ${ARGV})
  if(NOT A_NAME)
    return()
  endif()
  set_tests_properties(${A_NAME} PROPERTIES SKIP_RETURN_CODE 77)
  # Labelled once the folder is read, after any labels of its own.
  if(A_NAME MATCHES "${YONU_ROOT_TESTS_REGEX}")
    cmake_language(EVAL CODE
      "cmake_language(DEFER CALL set_property TEST [==[${A_NAME}]==] APPEND PROPERTY LABELS root)")
  endif()
  set(command)
  foreach(arg ${A_COMMAND})
    if(arg MATCHES "\\.(sh|py)$")
      get_filename_component(arg ${arg} ABSOLUTE)
      set_property(GLOBAL APPEND PROPERTY YONU_TESTED_SCRIPTS ${arg})
    endif()
    string(APPEND command " ${arg}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY YONU_SCRIPT_TEST_COMMANDS "${command}")
endfunction()

# The fake League client's process, which many test programs name among
# their sources, is compiled once, into a library they link instead.
set(YONU_FAKE_CLIENT_PROCESS_SOURCE ${PROJECT_SOURCE_DIR}/tests/league/fake_client_process.cpp)
function(yonu_fake_client_process_library out)
  if(NOT TARGET yonu_fake_client_process)
    add_library(yonu_fake_client_process STATIC ${YONU_FAKE_CLIENT_PROCESS_SOURCE})
    target_include_directories(yonu_fake_client_process PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(yonu_fake_client_process PRIVATE
      YONU_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      YONU_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
    target_link_libraries(yonu_fake_client_process PUBLIC yonu_league yonu_platform nlohmann_json::nlohmann_json)
  endif()
  set(${out} yonu_fake_client_process PARENT_SCOPE)
endfunction()

function(yonu_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK;LABELS;FIXTURES_REQUIRED" ${ARGN})
  set(own_sources)
  foreach(src ${T_SOURCES})
    get_filename_component(path ${src} ABSOLUTE)
    if(path STREQUAL YONU_FAKE_CLIENT_PROCESS_SOURCE)
      yonu_fake_client_process_library(lib)
      list(APPEND T_LIBS ${lib})
    else()
      list(APPEND own_sources ${src})
    endif()
  endforeach()
  add_executable(${name} ${own_sources})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    YONU_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    YONU_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SOURCES MATCHES "fake_client_process\\.cpp" OR name IN_LIST YONU_LEAGUE_CLIENT_TESTS)
    list(APPEND T_RESOURCE_LOCK ${YONU_LEAGUE_CLIENT_LOCK})
  endif()
  if("xscreen" IN_LIST T_RESOURCE_LOCK)
    list(APPEND props COST ${YONU_DISPLAY_TEST_COST})
  endif()
  # The discovered cases get their locks from a file CTest reads after the
  # discovery (a list passed with the other properties would be cut at its
  # first lock), written by yonu_write_test_locks once every dependency is
  # known.
  set(locks_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_locks.cmake)
  set_target_properties(${name} PROPERTIES YONU_TEST_LOCKS "${T_RESOURCE_LOCK}" YONU_TEST_LOCKS_FILE ${locks_file}
    YONU_TEST_LABELS "${T_LABELS}")
  set_property(GLOBAL APPEND PROPERTY YONU_GTESTS ${name})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_FIXTURES_REQUIRED)
    list(APPEND props FIXTURES_REQUIRED "${T_FIXTURES_REQUIRED}")
  endif()
  # Each case runs through the launcher yonu_write_test_locks picks once
  # the program's locks are all known (none: the case runs as it is).
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "$<TARGET_PROPERTY:${name},YONU_TEST_LAUNCHER>")
  # Listing a sanitised program's cases can take seconds on a loaded
  # two-core machine: CMake's default of 5 s would fail the listing.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${locks_file})
endfunction()

# Called once every test program and its dependencies exist: a program that
# depends on one of YONU_LEAGUE_PROGRAMS runs it, and so takes the League
# client's lock.
function(yonu_write_test_locks)
  get_property(tests GLOBAL PROPERTY YONU_GTESTS)
  foreach(name ${tests})
    get_target_property(locks ${name} YONU_TEST_LOCKS)
    get_target_property(locks_file ${name} YONU_TEST_LOCKS_FILE)
    get_target_property(deps ${name} MANUALLY_ADDED_DEPENDENCIES)
    if(NOT locks)
      set(locks)
    endif()
    foreach(program ${YONU_LEAGUE_PROGRAMS})
      if(deps AND program IN_LIST deps)
        list(APPEND locks ${YONU_LEAGUE_CLIENT_LOCK})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES locks)
    set(machine_locks "${locks}")
    # A lock that only keeps the cases from meeting on the machine's one
    # screen, sound server or process table becomes a place of their own:
    # with it, they run side by side instead of one at a time. The X-screen
    # cases, each with an X and a sound server of its own, take one of the
    # "xscreen" slots scripts/test counts out (about one for two cores):
    # with no cap, the engine's cases at once beside the whole-program tests
    # took the cores from everything else.
    set(apart)
    set(groups)
    if("xscreen" IN_LIST locks)
      list(REMOVE_ITEM locks xscreen)
      list(APPEND apart --session)
      set(groups "xscreen:1")
    endif()
    if(YONU_LEAGUE_CLIENT_LOCK IN_LIST locks AND YONU_OWN_PROCESS_SPACE EQUAL 0
       AND NOT name IN_LIST YONU_ANOTHER_ACCOUNT_TESTS)
      list(REMOVE_ITEM locks ${YONU_LEAGUE_CLIENT_LOCK})
      list(APPEND apart --processes)
    endif()
    if(apart)
      set_target_properties(${name} PROPERTIES YONU_TEST_LAUNCHER "bash;${PROJECT_SOURCE_DIR}/scripts/lib/own_space.sh;${apart}")
    endif()
    set(props "")
    if(locks)
      string(APPEND props " RESOURCE_LOCK \"${locks}\"")
    endif()
    if(groups)
      string(APPEND props " RESOURCE_GROUPS \"${groups}\"")
    endif()
    set(text "")
    if(props)
      set(text "if(NOT \"\${${name}_TESTS}\" STREQUAL \"\")\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${props})\nendif()\n")
    endif()
    # The cases tests/root-tests.txt names get the label "root" beside their
    # program's own. They keep every lock: as root they reach beyond any
    # place of their own (the test account's home, other accounts' files and
    # processes).
    get_target_property(labels ${name} YONU_TEST_LABELS)
    if(NOT labels)
      set(labels)
    endif()
    list(APPEND labels root)
    set(root_props "LABELS \"${labels}\"")
    if(machine_locks)
      string(APPEND root_props " RESOURCE_LOCK \"${machine_locks}\"")
    endif()
    string(APPEND text "foreach(yonu_case IN LISTS ${name}_TESTS)\n"
      "  if(yonu_case MATCHES [==[${YONU_ROOT_TESTS_REGEX}]==])\n"
      "    set_tests_properties(\"\${yonu_case}\" PROPERTIES ${root_props})\n"
      "  endif()\nendforeach()\n")
    file(CONFIGURE OUTPUT ${locks_file} CONTENT "${text}" @ONLY)
  endforeach()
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

# yonu_check_tests_registered(<folder> [SCRIPTS <"file [arg]"...>] [EXCLUDE <regex>])
# A test whose registration is left out would pass by not running, as would
# a test program built with no test. Configuring stops and names:
#  - a test script (*.sh, *.py) under <folder> that no test runs, neither
#    itself nor through a script a test runs that names it;
#  - each of SCRIPTS (relative to the top folder) that no test runs with the
#    argument given beside it, or, given none, with no "--" option (a script
#    that plays several ways stands here once for each);
#  - a program under <folder> built with GoogleTest, or from a *_test.cpp,
#    that yonu_add_gtest did not register.
function(yonu_check_tests_registered folder)
  cmake_parse_arguments(C "" "EXCLUDE" "SCRIPTS" ${ARGN})
  set(missing)
  get_property(run GLOBAL PROPERTY YONU_TESTED_SCRIPTS)
  get_property(commands GLOBAL PROPERTY YONU_SCRIPT_TEST_COMMANDS)
  set(names)
  foreach(s ${run})
    file(READ ${s} text)
    string(APPEND names "${text}")
  endforeach()
  file(GLOB_RECURSE scripts CONFIGURE_DEPENDS ${folder}/*.sh ${folder}/*.py)
  foreach(s ${scripts})
    if(C_EXCLUDE AND s MATCHES "${C_EXCLUDE}")
      continue()
    endif()
    get_filename_component(base ${s} NAME)
    string(FIND "${names}" "${base}" named)
    if(NOT s IN_LIST run AND named EQUAL -1)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${s})
      list(APPEND missing "${rel} (a script no test runs)")
    endif()
  endforeach()
  foreach(wanted ${C_SCRIPTS})
    separate_arguments(wanted UNIX_COMMAND "${wanted}")
    list(POP_FRONT wanted script)
    set(path ${PROJECT_SOURCE_DIR}/${script})
    set(found 0)
    foreach(command ${commands})
      string(FIND "${command} " " ${path} " at)
      if(at EQUAL -1)
        continue()
      endif()
      string(SUBSTRING "${command} " ${at} -1 after)
      if(wanted)
        string(FIND "${after}" " ${wanted} " has)
        if(NOT has EQUAL -1)
          set(found 1)
        endif()
      elseif(NOT after MATCHES " --")
        set(found 1)
      endif()
    endforeach()
    if(NOT found)
      string(STRIP "${script} ${wanted}" how)
      list(APPEND missing "${how} (no test runs it so)")
    endif()
  endforeach()
  get_property(registered GLOBAL PROPERTY YONU_GTESTS)
  yonu_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    if(NOT type STREQUAL "EXECUTABLE" OR t IN_LIST registered)
      continue()
    endif()
    string(FIND "${dir}/" "${folder}/" at)
    if(NOT at EQUAL 0 OR (C_EXCLUDE AND "${dir}/" MATCHES "${C_EXCLUDE}"))
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(srcs ${t} SOURCES)
    if("${libs}" MATCHES "GTest::" OR "${srcs}" MATCHES "_test\\.(cpp|cc)(;|$)")
      list(APPEND missing "${t} (a test program with no test)")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " missing)
    message(FATAL_ERROR "Registered with no test, so they would not run:\n  ${missing}")
  endif()
endfunction()
