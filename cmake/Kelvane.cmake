# Shared build helpers.

include(GoogleTest)

# The sanitizer builds run every program several times slower: the time limits
# of tests, and their waits on real programs (kelvane::testing::scaled), grow
# by this factor there, so a busy machine makes a test slower, not red.
set(KELVANE_TEST_WAIT_SCALE 1 CACHE STRING "Factor for test time limits and waits on programs")
if(NOT KELVANE_TEST_WAIT_SCALE MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "KELVANE_TEST_WAIT_SCALE must be a whole number of at least 1")
endif()

# Warnings applied to every target of ours.
function(kelvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
    # g++ 12 at -O3 reports -Wrestrict inside libstdc++'s string code (GCC bug
    # 105329) and -Wmaybe-uninitialized inside std::variant moves: false
    # positives that would fail the optimised build.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict>
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-maybe-uninitialized>
    $<$<BOOL:${KELVANE_WERROR}>:-Werror>)
endfunction()

# kelvane_test_timeout(<variable> <seconds>)
# Sets <variable> to a test's time limit in this build.
function(kelvane_test_timeout variable seconds)
  math(EXPR scaled "${seconds} * ${KELVANE_TEST_WAIT_SCALE}")
  set(${variable} ${scaled} PARENT_SCOPE)
endfunction()

# kelvane_test(<name> LABEL <label> SOURCES <files...> [LIBS <targets...>]
#              [TIMEOUT <seconds>] [RESOURCE_LOCK <name>])
# One GoogleTest executable; each test case becomes a ctest entry with the label.
# TIMEOUT (120 s by default) grows with KELVANE_TEST_WAIT_SCALE.
# Tests that hold the same RESOURCE_LOCK never run at the same time: heavy
# media tests (live streams, browsers) starve each other under the sanitizers.
function(kelvane_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  kelvane_test_timeout(T_TIMEOUT ${T_TIMEOUT})
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${T_SOURCES})
  kelvane_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Listing the cases runs the program when ctest starts; a sanitizer build
  # on a loaded machine takes longer than CMake's default 5 s for that.
  kelvane_test_timeout(discovery 30)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${discovery}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${lock})
endfunction()

# kelvane_fuzz(<name> SOURCES <files...> [LIBS <targets...>] [CORPUS <dir>])
# A libFuzzer target, registered as a short ctest run in the fuzz preset only.
function(kelvane_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT KELVANE_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(args -max_total_time=20 -rss_limit_mb=2048 -timeout=10)
  if(F_CORPUS)
    # libFuzzer adds new inputs to its first corpus folder: give it a copy in
    # the build tree so runs never touch the sources.
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${work})
    file(COPY ${F_CORPUS}/ DESTINATION ${work})
    list(APPEND args ${work})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
