# Test wiring shared by every component.
#
# lumo_add_tests(<name> DIR <test dir> LIBS <libs...> [SANDBOX <sandbox args...>]
#                [COST <seconds>])
#   <dir>/**/*Test.cpp     -> executable <name>, ctest label "unit" (one
#                             test per case, or LUMO_UNIT_SHARDS shards)
#   <dir>/**/*E2ETest.cpp  -> executable <name>_e2e, label "e2e"; every test
#                             case runs alone in sim/sandbox (private
#                             namespaces), so cases run in parallel; SANDBOX
#                             adds arguments to the sandbox (--empty DIR,
#                             --uids)
#   <dir>/**/fuzz_*.cpp    -> executable <name>_<fuzz name>, label "fuzz",
#                             that replays its seed corpus
#                             (<dir>/**/corpus/<fuzz name>/); with
#                             LUMO_FUZZERS the same object also links as
#                             the libFuzzer program <name>_<fuzz name>_fuzzer
#                             (in a LUMO_FUZZ build <name>_<fuzz name> is the
#                             libFuzzer program). It includes headers below
#                             <dir> like the tests do
# COST, the unit tests' rough time alone: CTest starts the costly ones
# first (on a fresh clone it knows no times of its own), so that a long one
# does not start last and hold the whole run's end.
# Tests see LUMO_SOURCE_DIR, LUMO_SIM_DIR, LUMO_BINARY_DIR and LUMO_PYTHON3.

set(LUMO_SANDBOX ${PROJECT_SOURCE_DIR}/sim/sandbox)
# Listing the cases of a test executable (at test time, before the run)
# takes a sanitizer build, and the sandbox around the e2e ones, well past
# CTest's default 5 s on a busy machine; past the limit CTest runs nothing.
set(LUMO_DISCOVERY_TIMEOUT 300)
# 0: every unit test case is a CTest test of its own (handy with ctest -R);
# N: each unit test executable runs whole, split into N shards.
set(LUMO_UNIT_SHARDS 0 CACHE STRING "Shards per unit test executable (0: one test per case)")
if(NOT TARGET lumo_fuzzers)
  add_custom_target(lumo_fuzzers)
endif()
# The replay driver of every fuzz target, compiled once.
if(NOT LUMO_FUZZ AND NOT TARGET lumo_fuzz_replay_main)
  add_library(lumo_fuzz_replay_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/FuzzReplayMain.cpp)
endif()

# The test programs' own code: in the sanitizer builds it is compiled
# without optimisation (the code under test, in the libraries, keeps the
# build's -O1): this halves the compile time of a test source, which is most
# of the build, while the tests spend their time in the libraries or waiting
# on peers. It needs none of the fuzzers' coverage either.
# Every build compiles a test program in the same unity batches of
# LUMO_TEST_UNITY_BATCH, the plain one too, whatever LUMO_UNITY and
# LUMO_UNITY_BATCH say: a test source is compiled as its batch compiles it
# everywhere, so it need not compile on its own (scripts/compile-alone
# checks the sources the plain build compiles alone, the libraries' and the
# programs').
set(LUMO_TEST_UNITY_BATCH 16)
function(lumo_test_program target)
  lumo_test_definitions(${target})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${LUMO_TEST_UNITY_BATCH})
  if(NOT LUMO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # As for every unity target (LumoOptions.cmake): a fixture in an
    # anonymous namespace, seen by GCC as used from an included file.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  if(LUMO_ASAN OR LUMO_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(LUMO_FUZZERS)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# lumo_benchmark_program(<target>)
#   A benchmark program. No test runs it, and its figures come from an
#   optimised build without sanitizers: the sanitizer builds only show that
#   it still compiles and links, so there its own code is compiled like a
#   test program's (unoptimised, without the fuzzers' coverage). The code it
#   measures, in the libraries, is compiled as for every other program.
function(lumo_benchmark_program target)
  lumo_test_program(${target})
endfunction()

# lumo_unity_alone(<sources...>)
#   Sources (relative to the top of the tree) that a unity build compiles
#   alone, outside their target's batches, because they define a file-local
#   name (a helper, a constant, a test fixture class) that another source of
#   the same target defines too. Call it after every component is added.
#   The sources protoc and the Tolm data-object generator write (each
#   defines the same file-local tables or helpers) are always compiled alone.
function(lumo_unity_alone)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    list(APPEND pending ${subdirs})
  endwhile()
  foreach(dir IN LISTS dirs)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(sources ${target} SOURCES)
      list(FILTER sources INCLUDE REGEX "(\\.pb\\.cc|/TolmDataObjects_TOLM/[^/]*\\.cpp)$")
      if(sources)
        set_source_files_properties(${sources} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  foreach(src IN LISTS ARGN)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${src})
      message(FATAL_ERROR "lumo_unity_alone: no source ${src}")
    endif()
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${src} DIRECTORY ${dirs}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

function(lumo_test_definitions target)
  target_compile_definitions(${target} PRIVATE
    LUMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LUMO_SIM_DIR="${PROJECT_SOURCE_DIR}/sim"
    LUMO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    LUMO_PYTHON3="${LUMO_PYTHON3}")
endfunction()

function(lumo_add_tests name)
  cmake_parse_arguments(ARG "" "DIR;COST;E2E_TIMEOUT" "LIBS;SANDBOX" ${ARGN})
  set(cost)
  if(ARG_COST)
    set(cost COST ${ARG_COST})
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})

  file(GLOB_RECURSE fuzz_sources CONFIGURE_DEPENDS ${dir}/fuzz_*.cpp)
  foreach(src IN LISTS fuzz_sources)
    get_filename_component(fuzz_name ${src} NAME_WE)
    get_filename_component(fuzz_dir ${src} DIRECTORY)
    set(target ${name}_${fuzz_name})
    set(corpus ${fuzz_dir}/corpus/${fuzz_name})
    if(LUMO_FUZZ)
      add_executable(${target} ${src})
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      set(programs ${target})
      set(fuzzer ${target})
    else()
      # Compiled once: the replay program and the libFuzzer program link the
      # same object.
      add_library(${target}_object OBJECT ${src})
      set(programs ${target}_object ${target})
      add_executable(${target} $<TARGET_OBJECTS:${target}_object> $<TARGET_OBJECTS:lumo_fuzz_replay_main>)
      add_test(NAME ${target} COMMAND ${target} ${corpus})
      set_tests_properties(${target} PROPERTIES LABELS fuzz)
      set(fuzzer "")
      if(LUMO_FUZZERS)
        set(fuzzer ${target}_fuzzer)
        add_executable(${fuzzer} $<TARGET_OBJECTS:${target}_object>)
        target_link_options(${fuzzer} PRIVATE -fsanitize=fuzzer)
        list(APPEND programs ${fuzzer})
      endif()
    endif()
    foreach(program IN LISTS programs)
      target_link_libraries(${program} PRIVATE ${ARG_LIBS})
      target_include_directories(${program} PRIVATE ${dir})
      lumo_test_definitions(${program})
    endforeach()
    set_property(GLOBAL APPEND PROPERTY LUMO_FUZZ_TARGETS ${target})
    if(fuzzer)
      add_dependencies(lumo_fuzzers ${fuzzer})
      set_property(TARGET ${fuzzer} PROPERTY LUMO_CORPUS ${corpus})
      set_property(GLOBAL APPEND PROPERTY LUMO_FUZZERS ${fuzzer})
    endif()
  endforeach()
  if(LUMO_FUZZ)
    return()
  endif()

  file(GLOB_RECURSE unit_sources CONFIGURE_DEPENDS ${dir}/*Test.cpp)
  file(GLOB_RECURSE e2e_sources CONFIGURE_DEPENDS ${dir}/*E2ETest.cpp)
  if(e2e_sources)
    list(REMOVE_ITEM unit_sources ${e2e_sources})
  endif()
  file(GLOB_RECURSE support_sources CONFIGURE_DEPENDS ${dir}/*TestSupport.cpp)

  if(unit_sources)
    add_executable(${name} ${unit_sources} ${support_sources})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                          Threads::Threads)
    target_include_directories(${name} PRIVATE ${dir})
    lumo_test_program(${name})
    if(LUMO_UNIT_SHARDS GREATER 0)
      # Whole executables in a few shards: each case in a process of its own
      # costs more in start-up than most cases take to run.
      math(EXPR last "${LUMO_UNIT_SHARDS} - 1")
      foreach(shard RANGE ${last})
        add_test(NAME ${name}/shard${shard} COMMAND ${name})
        set_tests_properties(${name}/shard${shard} PROPERTIES LABELS unit TIMEOUT 900 ${cost}
          ENVIRONMENT "GTEST_TOTAL_SHARDS=${LUMO_UNIT_SHARDS};GTEST_SHARD_INDEX=${shard}")
      endforeach()
    else()
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${LUMO_DISCOVERY_TIMEOUT}
        PROPERTIES LABELS unit TIMEOUT 120 ${cost})
    endif()
  endif()
  if(e2e_sources)
    add_executable(${name}_e2e ${e2e_sources} ${support_sources})
    target_link_libraries(${name}_e2e PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock
                          GTest::gtest_main Threads::Threads)
    target_include_directories(${name}_e2e PRIVATE ${dir})
    lumo_test_program(${name}_e2e)
    # The build tree stays visible in the sandbox wherever it lies (below
    # /tmp, say): the test loads its shared libraries from there.
    set_target_properties(${name}_e2e PROPERTIES
      CROSSCOMPILING_EMULATOR "${LUMO_SANDBOX};--keep;${PROJECT_BINARY_DIR};${ARG_SANDBOX}")
    # A case that drives a program's own loop through long scenes (a
    # property test) may name a longer limit.
    set(e2e_timeout 300)
    if(ARG_E2E_TIMEOUT)
      set(e2e_timeout ${ARG_E2E_TIMEOUT})
    endif()
    gtest_discover_tests(${name}_e2e DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${LUMO_DISCOVERY_TIMEOUT}
      PROPERTIES LABELS e2e TIMEOUT ${e2e_timeout})
  endif()
endfunction()

# lumo_keep_poco_local(<shared library>)
#   Poco's headers define inline members that every unit including them
#   emits with default visibility; a shared library keeps its copies to
#   itself, so that it exports only its own interface.
function(lumo_keep_poco_local target)
  target_link_options(${target} PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/poco-local.map)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/poco-local.map)
endfunction()
