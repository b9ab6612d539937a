# Test helpers.
#
#   zelnor_add_gtest(NAME <name> SOURCES <files...> [LIBS <libs...>] [NETNS]
#                    LABELS <unit|integration|e2e> [tsan] [ENV <VAR=value...>] [TIMEOUT <s>])
#
# Test code shared by several parts' tests (and the benchmarks) lives in tests/support, which
# every test has on its include path.
#
# NETNS runs the test in a network namespace of its own (loopback only): for every test that
# opens the protocol's fixed ports.
#
# Every test runs in a fresh sandbox under the build tree (cmake/run-test.sh): its own
# $ZELNOR_HOME, $XDG_DATA_HOME and $ZELNOR_RUNTIME_DIR, so tests never see the user's
# settings or logs nor each other's. $ZELNOR_BIN_DIR points at the built programs.
# When ZELNOR_TEST_LABEL is set (the TSan build), tests without that label are not built.
# Each label has a target tests_<label> that builds its tests and what they need, nothing else:
# the TSan stage builds tests_tsan.
# Under TSan, GLib allocates with malloc: its slice allocator hands blocks from one thread to
# another behind locks the thread sanitizer does not see.

include(GoogleTest)
find_package(GTest REQUIRED)

function(zelnor_add_gtest)
  cmake_parse_arguments(T "NETNS" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(ZELNOR_TEST_LABEL AND NOT ZELNOR_TEST_LABEL IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  foreach(label ${T_LABELS})
    if(NOT TARGET tests_${label})
      add_custom_target(tests_${label})
    endif()
    add_dependencies(tests_${label} ${T_NAME})
  endforeach()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  set(sandbox ${CMAKE_BINARY_DIR}/test-sandbox/${T_NAME})
  if(ZELNOR_SANITIZE STREQUAL "tsan")
    list(APPEND T_ENV G_SLICE=always-malloc)
  endif()
  set(netns "")
  if(T_NETNS)
    set(netns --netns)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${CMAKE_SOURCE_DIR}/cmake/run-test.sh ${netns} ${sandbox}
           ${CMAKE_COMMAND} -E env ZELNOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin ${T_ENV}
           $<TARGET_FILE:${T_NAME}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

#   zelnor_add_fuzzer(NAME <name> SOURCES <files...> [LIBS <libs...>] CORPUS <dir>)
#
# Only in the fuzz build (ZELNOR_BUILD_FUZZ, clang). The test "fuzz_<name>" runs the target
# for 10 s from the committed corpus; new inputs go to the sandbox, never into the corpus.
# Longer runs by hand: scripts/fuzz.sh.
function(zelnor_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT ZELNOR_BUILD_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${F_NAME})
  set(sandbox ${CMAKE_BINARY_DIR}/test-sandbox/fuzz_${F_NAME})
  add_test(NAME fuzz_${F_NAME} COMMAND ${CMAKE_SOURCE_DIR}/cmake/run-test.sh ${sandbox}
           sh -c "mkdir -p ${sandbox}/new && exec $<TARGET_FILE:${F_NAME}> -max_total_time=10 -print_final_stats=1 ${sandbox}/new ${F_CORPUS}")
  set_tests_properties(fuzz_${F_NAME} PROPERTIES LABELS "fuzz" TIMEOUT 120)
endfunction()
