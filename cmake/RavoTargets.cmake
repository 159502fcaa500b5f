# Helpers that keep every folder's CMakeLists short.
# Sources are collected by glob so that a new file needs no build edit.

set(RAVO_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers
  -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND RAVO_WARNINGS -Wduplicated-cond -Wlogical-op)
endif()
if(RAVO_SANITIZE OR RAVO_TSAN)
  # Sanitizer instrumentation makes GCC 12 report uninitialised reads inside
  # the standard library (std::function in <regex>) that are not there.
  list(APPEND RAVO_WARNINGS -Wno-maybe-uninitialized)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # Once std::string's operator+ is inlined (-O2 and up, more so through a
  # precompiled header) GCC 12 reports out-of-bounds and overlapping copies
  # inside it that cannot happen (GCC bugs 105329, 105651).
  list(APPEND RAVO_WARNINGS -Wno-restrict -Wno-array-bounds
       -Wno-stringop-overflow -Wno-stringop-overread)
endif()

# ravo_unity(<targets...>)
# With RAVO_UNITY, each target compiles RAVO_UNITY_BATCH_SIZE of its sources
# as one: the headers they share (the standard library, JSON, GoogleTest) are
# parsed and their templates instantiated once per batch instead of once per
# file. Off by default: a local edit then recompiles one file, not its batch.
# Sources with options of their own compile alone (CMake keeps them out).
function(ravo_unity)
  if(RAVO_UNITY)
    set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${RAVO_UNITY_BATCH_SIZE})
  endif()
endfunction()

# ravo_library(<target> <folder> [DEPS <targets...>])
# One static library from every .cpp below <folder>; the program's entry point
# (src/patcher/main.cpp) belongs to the executable only.
function(ravo_library target folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${folder}/*.cpp" "${folder}/*.c")
  list(FILTER srcs EXCLUDE REGEX "/src/patcher/main\\.cpp$")
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${RAVO_WARNINGS}>)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  ravo_unity(${target})
endfunction()

# ravo_test_pch(<target>)
# With RAVO_TEST_PCH, <target> uses the test support library's precompiled
# headers (GoogleTest, JSON, the standard library), compiled once for every
# suite: all test code is compiled with the same options. Off by default:
# precompiled headers defeat the compiler cache of local builds.
function(ravo_test_pch target)
  if(RAVO_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM ravo_test_support)
  endif()
endfunction()

# ravo_test_code_library(<target>)
# A library of test code goes into test programs only: it is compiled as
# position-independent executable code, as the suites are, so that one
# precompiled header serves them all.
function(ravo_test_code_library target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fPIE)
  ravo_test_code_options(${target})
endfunction()

# ravo_test_code_options(<target>)
# Test code is compiled without optimisation: it drives the program's code,
# which keeps the build's optimisation, and GoogleTest's expanded macros
# compile two to three times faster so. Under RAVO_SANITIZE the test code is
# not instrumented either, as GoogleTest itself is not: AddressSanitizer and
# the undefined-behaviour checks watch the program's code the tests call (its
# runtime still guards every allocation), and instrumenting GoogleTest's
# macros would double their build time. ThreadSanitizer keeps instrumenting
# the tests: it must see their atomics to order what they hand the program.
# Test code built so lacks the compiler's own sanitizer macros: every
# sanitizer build defines RAVO_INSTRUMENTED_BUILD for it instead, for tests
# that run fewer cases where the program runs many times slower, and
# RAVO_SANITIZE builds RAVO_UNDEFINED_BEHAVIOUR_CHECKS, for a test that
# leaves the process no descriptor (those checks need some of their own).
function(ravo_test_code_options target)
  target_compile_options(${target} PRIVATE -O0)
  if(RAVO_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
    target_compile_definitions(${target} PRIVATE RAVO_UNDEFINED_BEHAVIOUR_CHECKS)
  endif()
  if(RAVO_SANITIZE OR RAVO_TSAN)
    target_compile_definitions(${target} PRIVATE RAVO_INSTRUMENTED_BUILD)
  endif()
endfunction()

# ravo_test_suite(<name> <label> [DEPS <targets...>] [TOOLS <programs...>])
# One GoogleTest program from every *_test.cpp in tests/<name>, registered with
# CTest under <label>. TOOLS are the programs its tests run (the tools of
# tools/ and tidewell_program, including what those run in turn): building
# the suite builds them and nothing else, so one suite builds and runs alone.
function(ravo_test_suite name label)
  cmake_parse_arguments(ARG "" "" "DEPS;TOOLS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  # The folder's other sources (fixtures, fakes) form a library of their own,
  # tests_<name>_fixtures, which another suite can link instead of compiling
  # them again.
  set(fixtures ${srcs})
  list(FILTER fixtures EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs INCLUDE REGEX "_test\\.cpp$")
  if(fixtures)
    add_library(tests_${name}_fixtures STATIC ${fixtures})
    target_compile_options(tests_${name}_fixtures PRIVATE ${RAVO_WARNINGS})
    target_link_libraries(tests_${name}_fixtures PUBLIC ravo_test_support ${ARG_DEPS} GTest::gtest GTest::gmock)
    ravo_test_code_library(tests_${name}_fixtures)
    ravo_unity(tests_${name}_fixtures)
    ravo_test_pch(tests_${name}_fixtures)
    list(APPEND ARG_DEPS tests_${name}_fixtures)
  endif()
  add_executable(tests_${name} ${srcs})
  if(ARG_TOOLS)
    add_dependencies(tests_${name} ${ARG_TOOLS})
  endif()
  target_compile_options(tests_${name} PRIVATE ${RAVO_WARNINGS})
  ravo_test_code_options(tests_${name})
  target_link_libraries(tests_${name} PRIVATE ravo_test_support ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  ravo_unity(tests_${name})
  ravo_test_pch(tests_${name})
  gtest_discover_tests(tests_${name}
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60
    EXTRA_ARGS --gtest_brief=1)
endfunction()

# ravo_tool(<target> <sources...> [DEPS <targets...>])
# A helper program in bin/; ravo_tools builds them all. A test suite names
# the ones it runs (ravo_test_suite TOOLS).
add_custom_target(ravo_tools)
function(ravo_tool target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(${target} PRIVATE ${RAVO_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} Threads::Threads)
  add_dependencies(ravo_tools ${target})
endfunction()
