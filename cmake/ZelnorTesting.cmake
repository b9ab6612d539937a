# Test helpers.
#
#   zelnor_add_gtest(NAME <name> SOURCES <files...> [LIBS <libs...>] [NETNS] [UTS] [QT]
#                    LABELS <unit|integration|e2e> [tsan] [ENV <VAR=value...>] [TIMEOUT <s>]
#                    [PARTS <part>=<gtest filter>...] [SAME_AS <test program>])
#   zelnor_add_test_library(NAME <name> SOURCES <files...> [LIBS <libs...>])
#
# Test code shared by several parts' tests (and the benchmarks) lives in tests/support, which
# every test has on its include path. Helpers that several test programs of one part link (a
# fake peer, a fixture) are built once, as a test library.
#
# QT: a GUI test. Its main (tests/support/qt_test_main.cpp) makes the QApplication, offscreen;
# with ENV ZELNOR_QT_DISPLAY=xorg it starts the Xorg dummy server first and uses xcb (label
# such tests e2e). Qt's own allocations that LSan reports are in tests/lsan.supp.
#
# NETNS runs the test in a network namespace of its own (loopback only): for every test that
# opens the protocol's fixed ports.
#
# UTS runs the test in a UTS namespace of its own with the host name TESTPC: for tests of
# programs in other processes that tell the computer's name.
#
# PARTS splits a long program that mostly waits into several ctest tests that run side by
# side: each <part> runs the cases its filter (positive patterns, ':'-separated) selects, as
# the test <name>.<part>, and <name> runs the rest. Each has its own sandbox (and namespace),
# like any other test.
#
# SAME_AS runs the program of an earlier zelnor_add_gtest (one source, run twice with different
# ENV) instead of building it again; where that program is not built (another label), the
# SOURCES and LIBS given build it.
#
# Every test runs in a fresh sandbox under the build tree (cmake/run-test.sh): its own
# $ZELNOR_HOME, $XDG_DATA_HOME and $ZELNOR_RUNTIME_DIR, so tests never see the user's
# settings or logs nor each other's. $ZELNOR_BIN_DIR points at the built programs. Fonts are
# those of scripts/install-deps.sh alone (tests/support/fonts.conf): a test that looks at drawn
# text names one of their faces and compares with a tolerance, as anti-aliasing allows.
# When ZELNOR_TEST_LABEL is set (the TSan build), tests without that label are not built.
# Each label has a target tests_<label> that builds its tests and what they need, nothing else:
# the TSan stage builds tests_tsan.
# Under TSan, GLib allocates with malloc: its slice allocator hands blocks from one thread to
# another behind locks the thread sanitizer does not see.

include(GoogleTest)
include(ZelnorLinkGraph)
find_package(GTest REQUIRED)

# GoogleTest's and GoogleMock's headers take about two seconds in every test file: they are
# compiled once per build, into the precompiled header of a small program that every test
# program reuses (same flags, so the compiler accepts it; -Winvalid-pch says when it does not).
# Test code is checked by AddressSanitizer only: UBSan's checks of GoogleTest's and the tests'
# own arithmetic cost a sixth of their build time and guard nothing the product runs.
function(zelnor_test_code target)
  if(ZELNOR_SANITIZE STREQUAL "asan")
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# Seconds the longest tests take in the ASan stage on two cores (six at a time, on a busy
# machine). ctest starts a test with a cost first; without one it goes by the times of earlier
# runs, which a fresh build has none of, and a long test started late is the whole run's tail
# (the TSan stage's too: it goes by the same costs).
set(ZELNOR_TEST_COSTS
    pc_app_tests.end_signal=300
    pc_app_real_core_tests.questions=250
    velmar_srv_end_e2e_tests=240
    velmar_srv_end_e2e_tests.end_logoff=240
    velmar_srv_end_e2e_tests.end_shutdown=240
    pc_app_real_core_tests=200
    pc_app_tests.end_shutdown=185
    pc_app_tests.end_logoff=170
    velmar_srv_program_tests.end_sigterm=160
    velmar_srv_program_tests.end_logoff=160
    velmar_srv_program_tests.end_shutdown=160
    zelnorcore_usb_tablet_tests.adb_stream=138
    pc_app_real_core_tests.web=120
    pc_notice_screens_tests=130
    pc_tray_host_tests=110
    pc_tray_host_tests.languages=110
    velmar_srv_tray_host_tests=95
    pc_google_signin_wm_tests=95
    velmar_srv_tray_host_tests.languages=85
    velmar_srv_tray_host_tests.xembed=85
    velmar_srv_session_tests=65
    velmar_srv_info_tests=60
    velmar_srv_info_tests.placement=60
    tablet_sim_cli_tests=58
    zelnorcore_google_tests=54
    velmar_srv_commands_tests=47
    zelnorcore_xmpp_login_tests=45
    zelnorcore_stream_e2e_tests=43
    zelnorcore_capture_x11_tests=39
    e2e_tunnel=37
    velmar_srv_popups_tests=33
    velmar_srv_input_e2e_tests=32
    zelnorcore_google_tests.timers=32
    zelnorcore_usb_tablet_tests=31
    velmar_srv_session_tests.usb=30
    velmar_srv_program_tests=27
    velmar_srv_tunnel_stream_tests=26
    zelnorcore_usb_tablet_tests.cycles_usbmuxd=26
    platform_audio_pulse_tests=26
    velmar_srv_usbmuxd_connect_tests=25
    velmar_srv_system_tests=25
    zelnorcore_frame_tests=25
    tablet_sim_tunnel_link_tests=25
    zelnorcore_usb_tablet_tests.adb_timers=25
    velmar_srv_screen_svc_tests=24
    pc_bridge_tests.logind=24
    installer_download_tests.realperiod=22
    zelnorcore_sound_pulse_tests=22
    zelnorcore_usb_admission_tests=22
    zelnorcore_adb_tests.limits=21
    zelnorcore_wifi_tests=21
    pc_main_dlg_tests=20
    zelnorcore_x_changes_tests=20
    pc_google_web_tests=20
    pc_app_tests=19
    pc_engineer_real_core_tests=19
    http_tests=19
    velmar_srv_mainwin_tests=19
    pc_formsx_tests=19
    zelnorcore_sleep_tests=19
    zelnorcore_cursor_tests=18
    xmpp_client_tests=18
    velmar_srv_window_tests=18
    zelnorcore_vdisplay_x11_tests=18
    zelnorcore_chkconn_tests=17
    zelnorcore_input_e2e_tests=17
    zelnorcore_muxd_bytes_tests=17
    platform_capture_xerr_tests=17
    displib_mode_tests=17
    zelnorcore_vdisplay_tests=16
    pc_bridge_real_core_tests=15
    zelnorcore_google_frames_tests=15)

function(zelnor_test_cost test)
  foreach(entry ${ZELNOR_TEST_COSTS})
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 name)
    if(name STREQUAL test)
      list(GET entry 1 cost)
      set_tests_properties(${test} PROPERTIES COST ${cost})
      return()
    endif()
  endforeach()
endfunction()

function(zelnor_add_test_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${L_NAME} STATIC ${L_SOURCES})
  target_link_libraries(${L_NAME} PUBLIC ${L_LIBS} GTest::gtest Threads::Threads)
  target_include_directories(${L_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
  zelnor_test_code(${L_NAME})
endfunction()

function(zelnor_gtest_pch_target)
  if(TARGET zelnor_gtest_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/zelnor_gtest_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "int main() { return 0; }\n")
  add_executable(zelnor_gtest_pch EXCLUDE_FROM_ALL ${src})
  target_link_libraries(zelnor_gtest_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_compile_options(zelnor_gtest_pch PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
  target_precompile_headers(zelnor_gtest_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  zelnor_test_code(zelnor_gtest_pch)
endfunction()


# The main of GUI tests, built once when the first one asks for it.
function(zelnor_qt_test_main_target)
  if(TARGET zelnor_qt_test_main)
    return()
  endif()
  find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Test)
  add_library(zelnor_qt_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/support/qt_test_main.cpp)
  target_link_libraries(zelnor_qt_test_main PUBLIC Qt6::Widgets Qt6::Test GTest::gtest
                        xorg_dummy_fixture Threads::Threads)
  zelnor_test_code(zelnor_qt_test_main)
  # Qt's targets compile with -fPIC, the other tests with -fpie: GUI tests share a precompiled
  # header of their own. The QT_*_LIB definitions must match too: it links the modules the tray
  # program's library does; Qt Test's are left out: they name the test's own folder
  # (QT_TESTCASE_SOURCEDIR), and clang refuses a header built for another folder's tests. Qt's
  # headers stay out of it: a header that large costs every file of a test (moc's included)
  # about four seconds to load, more than they take to parse.
  find_package(Qt6 6.4 REQUIRED COMPONENTS WebEngineWidgets)
  set(src ${CMAKE_BINARY_DIR}/zelnor_gtest_qt_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "int main() { return 0; }\n")
  add_executable(zelnor_gtest_qt_pch EXCLUDE_FROM_ALL ${src})
  target_link_libraries(zelnor_gtest_qt_pch PRIVATE Qt6::Widgets Qt6::WebEngineWidgets GTest::gtest
                        GTest::gmock Threads::Threads)
  target_compile_options(zelnor_gtest_qt_pch PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
  target_precompile_headers(zelnor_gtest_qt_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  zelnor_test_code(zelnor_gtest_qt_pch)
endfunction()

function(zelnor_gtest_program name qt sources libs)
  add_executable(${name} ${sources})
  # A program of several files is compiled as one: each file would load the same headers again.
  list(LENGTH sources files)
  if(files GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  if(qt)
    zelnor_qt_test_main_target()
    target_precompile_headers(${name} REUSE_FROM zelnor_gtest_qt_pch)
  else()
    zelnor_gtest_pch_target()
    target_precompile_headers(${name} REUSE_FROM zelnor_gtest_pch)
  endif()
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
  zelnor_test_code(${name})
  if(qt)
    # moc only for the programs that declare a QObject: an empty moc file still loads the tests'
    # precompiled header, a second or more for each program.
    set(needs_moc OFF)
    foreach(src ${sources})
      get_filename_component(path ${src} ABSOLUTE)
      get_filename_component(ext ${path} LAST_EXT)
      string(REGEX REPLACE "\\.[^.]*$" ".h" header ${path})
      foreach(file ${path} ${header})
        if(EXISTS ${file} AND ext MATCHES "^\\.(cpp|h)$")
          file(STRINGS ${file} hits REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE")
          if(hits)
            set(needs_moc ON)
          endif()
        endif()
      endforeach()
    endforeach()
    set_target_properties(${name} PROPERTIES AUTOMOC ${needs_moc} AUTORCC ON)
    target_link_libraries(${name} PRIVATE ${libs} zelnor_qt_test_main GTest::gtest GTest::gmock Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
endfunction()

# The ASan tree preloads tests/support/keep_modules.c into every test (see there). Compiled
# by hand: the tree's sanitizer flags would make it need ASan's runtime in every peer too.
if(ZELNOR_SANITIZE STREQUAL "asan" AND NOT TARGET zelnor_keep_modules)
  set(ZELNOR_KEEP_MODULES ${CMAKE_BINARY_DIR}/lib/libzelnor_keep_modules.so)
  add_custom_command(OUTPUT ${ZELNOR_KEEP_MODULES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib
    COMMAND ${CMAKE_C_COMPILER} -shared -fPIC -O2 -o ${ZELNOR_KEEP_MODULES}
            ${CMAKE_SOURCE_DIR}/tests/support/keep_modules.c
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/keep_modules.c VERBATIM)
  add_custom_target(zelnor_keep_modules ALL DEPENDS ${ZELNOR_KEEP_MODULES})
endif()

function(zelnor_add_gtest)
  cmake_parse_arguments(T "NETNS;UTS;QT" "NAME;TIMEOUT;SAME_AS" "SOURCES;LIBS;LABELS;ENV;PARTS" ${ARGN})
  if(ZELNOR_TEST_LABEL AND NOT ZELNOR_TEST_LABEL IN_LIST T_LABELS)
    return()
  endif()
  if(T_SAME_AS AND TARGET ${T_SAME_AS})
    set(program ${T_SAME_AS})
  else()
    set(program ${T_NAME})
    zelnor_gtest_program(${T_NAME} "${T_QT}" "${T_SOURCES}" "${T_LIBS}")
  endif()
  foreach(label ${T_LABELS})
    if(NOT TARGET tests_${label})
      add_custom_target(tests_${label})
    endif()
    add_dependencies(tests_${label} ${program})
  endforeach()
  if(ZELNOR_SANITIZE STREQUAL "tsan")
    list(APPEND T_ENV G_SLICE=always-malloc)
  endif()
  if(ZELNOR_KEEP_MODULES)
    list(PREPEND T_ENV LD_PRELOAD=${ZELNOR_KEEP_MODULES})
    foreach(label ${T_LABELS})
      add_dependencies(tests_${label} zelnor_keep_modules)
    endforeach()
  endif()
  set(netns "")
  if(T_NETNS)
    set(netns --netns)
  endif()
  if(T_UTS)
    list(APPEND netns --uts)
  endif()
  # Five minutes: well past what a test takes on two busy cores. CI ran its tests four times
  # slower than that, and two minutes failed tests that were only slow.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # name|filter pairs: each part, then the rest.
  set(runs "")
  set(rest "")
  foreach(part ${T_PARTS})
    string(REGEX MATCH "^([A-Za-z0-9_]+)=(.+)$" matched "${part}")
    if(NOT matched)
      message(FATAL_ERROR "${T_NAME}: PARTS takes <part>=<gtest filter>, not '${part}'")
    endif()
    list(APPEND runs "${T_NAME}.${CMAKE_MATCH_1}|${CMAKE_MATCH_2}")
    string(REPLACE ":" ";" filters "${CMAKE_MATCH_2}")
    list(APPEND rest ${filters})
  endforeach()
  if(rest)
    list(JOIN rest ":" rest)
    list(APPEND runs "${T_NAME}|-${rest}")
  else()
    list(APPEND runs "${T_NAME}")
  endif()
  foreach(run ${runs})
    string(REPLACE "|" ";" run "${run}")
    list(GET run 0 test)
    list(LENGTH run fields)
    set(filter "")
    if(fields GREATER 1)
      list(GET run 1 filter)
      set(filter --gtest_filter=${filter})
    endif()
    add_test(NAME ${test} COMMAND ${CMAKE_SOURCE_DIR}/cmake/run-test.sh ${netns}
             ${CMAKE_BINARY_DIR}/test-sandbox/${test}
             ${CMAKE_COMMAND} -E env ZELNOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin ${T_ENV}
             $<TARGET_FILE:${program}> ${filter})
    set_tests_properties(${test} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
    zelnor_test_cost(${test})
  endforeach()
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
  set_property(GLOBAL APPEND PROPERTY ZELNOR_FUZZERS ${F_NAME})
  set(sandbox ${CMAKE_BINARY_DIR}/test-sandbox/fuzz_${F_NAME})
  add_test(NAME fuzz_${F_NAME} COMMAND ${CMAKE_SOURCE_DIR}/cmake/run-test.sh ${sandbox}
           sh -c "mkdir -p ${sandbox}/new && exec $<TARGET_FILE:${F_NAME}> -max_total_time=10 -print_final_stats=1 ${sandbox}/new ${F_CORPUS}")
  set_tests_properties(fuzz_${F_NAME} PROPERTIES LABELS "fuzz" TIMEOUT 120)
endfunction()

# The fuzz targets and every library of the tree they link get libFuzzer's coverage
# instrumentation; the rest of the tree (the tests, the Qt programs, the fakes) does not. Called
# at the end of the top CMakeLists.txt, once every link is known. A library the tests share with
# a fuzz target is instrumented for both, which changes nothing the tests see.
function(zelnor_fuzz_instrumentation)
  get_property(fuzzers GLOBAL PROPERTY ZELNOR_FUZZERS)
  set(instrumented "")
  foreach(fuzzer ${fuzzers})
    zelnor_link_closure(${fuzzer} linked)
    list(APPEND instrumented ${fuzzer} ${linked})
  endforeach()
  list(REMOVE_DUPLICATES instrumented)
  foreach(t ${instrumented})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      set_property(TARGET ${t} APPEND PROPERTY COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
    endif()
  endforeach()
endfunction()
