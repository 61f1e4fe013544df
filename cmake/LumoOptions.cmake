# Build-wide switches: warnings, sanitizers, fuzzing, linker and ccache.

option(LUMO_WERROR "Treat warnings as errors" OFF)
option(LUMO_ASAN "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(LUMO_TSAN "Build with ThreadSanitizer" OFF)
option(LUMO_FUZZERS "With LUMO_ASAN and clang: every object also carries libFuzzer's coverage, and each fuzz target is linked a second time as a libFuzzer program (<target>_fuzzer)" OFF)
option(LUMO_FUZZ "Build the libFuzzer targets only, nothing else (clang)" OFF)
option(LUMO_BENCHMARKS "Build the benchmark programs" ON)
# Unity builds: each target's sources compiled in batches, so that the
# headers they share (the standard library, GoogleTest, Poco, the
# libraries' own) are parsed once per batch instead of once per file.
# Parsing is about a third of a library file's compile time and most of a
# test file's, so this is what makes the sanitizer build (the one CI runs)
# fit a small machine. Every target gets it unless it opts out (a target
# whose files share file-local names sets UNITY_BUILD OFF, with the reason).
if(LUMO_ASAN OR LUMO_TSAN)
  set(lumo_unity_default ON)
else()
  set(lumo_unity_default OFF)
endif()
option(LUMO_UNITY "Unity builds for every target (default in the sanitizer builds)" ${lumo_unity_default})
set(LUMO_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")
if(LUMO_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${LUMO_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns of a type from an anonymous namespace used by a class with
    # linkage when the file is included, as it would be in a header; in a
    # unity build every source is included, so a test fixture in an
    # anonymous namespace would be reported.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# lld links the many sanitizer-instrumented test programs several times
# faster than the default linker.
find_program(LUMO_LLD ld.lld)
if(LUMO_LLD AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_link_options(-fuse-ld=lld)
  # lld finds a symbol in an archive that comes before the object needing
  # it, where the default linker of a plain build stops with an undefined
  # reference: a link line that is incomplete or out of order fails here
  # too.
  if(LUMO_WERROR)
    add_link_options(-Wl,--warn-backrefs -Wl,--fatal-warnings)
  endif()
endif()

add_compile_options(-Wall -Wextra)
if(LUMO_WERROR)
  add_compile_options(-Werror)
endif()

if(LUMO_ASAN AND LUMO_TSAN)
  message(FATAL_ERROR "LUMO_ASAN and LUMO_TSAN exclude each other")
endif()
if((LUMO_FUZZERS OR LUMO_FUZZ) AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "LUMO_FUZZERS and LUMO_FUZZ need clang (CC=clang CXX=clang++)")
endif()
if(LUMO_FUZZERS AND NOT LUMO_ASAN)
  message(FATAL_ERROR "LUMO_FUZZERS goes with LUMO_ASAN")
endif()
if(LUMO_FUZZ AND (LUMO_ASAN OR LUMO_TSAN OR LUMO_FUZZERS))
  message(FATAL_ERROR "LUMO_FUZZ builds the fuzz targets alone; for tests and fuzzers in one build use LUMO_ASAN with LUMO_FUZZERS")
endif()

if(LUMO_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(LUMO_FUZZERS)
  # Coverage for the fuzzers in every library object; the test programs
  # link the same objects without libFuzzer (the sanitizer runtime answers
  # the coverage hooks with no-ops).
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(LUMO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(LUMO_FUZZ)
  # Everything is instrumented for coverage; only fuzz targets get the driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (LUMO_ASAN OR LUMO_FUZZ))
  # clang links its sanitizer runtime into programs only: a shared library
  # takes the runtime's symbols from the program that loads it, so the
  # "no undefined symbols" check of the shared libraries cannot hold here
  # (it still holds in the GCC and unsanitized builds). The last -z wins.
  foreach(lang C CXX)
    string(APPEND CMAKE_${lang}_CREATE_SHARED_LIBRARY " -Wl,-z,undefs")
  endforeach()
endif()
