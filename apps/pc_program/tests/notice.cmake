# notice: the ticker's model and picture (offscreen), the notice reader and board against the
# fake HTTP server, and the ticker on the main window on the Xorg dummy display.
zelnor_add_gtest(NAME pc_notice_tests
  SOURCES notice/ticker_test.cpp
  LIBS zelnor_pc_program_lib
  LABELS unit
  ENV ZELNOR_LAUNCHER=sim
  QT)

zelnor_add_gtest(NAME pc_notice_board_tests
  SOURCES notice/notice_board_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib fake_http_server_fixture
  LABELS integration
  ENV ZELNOR_NET=sim ZELNOR_LAUNCHER=sim ZELNOR_LOCALE=sim ZELNOR_USAGE_URL=
  QT)

# On the Xorg dummy display, without a window manager and under xfwm4 (the web engine's view
# leaves blocks LeakSanitizer can't name there, as in the screens tests: no leak checks here;
# the window is leak-checked offscreen).
# The agreement form's licence page trips ASan's sized-delete check inside Chromium on
# teardown (see formsx.cmake): off here too. The page takes as long as the engine needs (up to
# half a minute a visit on two busy cores): ten minutes leave a hung engine's own failure
# message room before ctest's.
zelnor_add_gtest(NAME pc_notice_screens_tests
  SOURCES notice/notice_screens_test.cpp
  LIBS zelnor_pc_program_lib zelnor_shell_testing fake_zelnorlib window_manager_fixture Qt6::QuickWidgets
  LABELS e2e
  TIMEOUT 600
  ENV ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:new_delete_type_mismatch=0 ZELNOR_QT_DISPLAY=xorg ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots ZELNOR_POWER=sim ZELNOR_USB=sim ZELNOR_USAGE_URL= ZELNOR_LOCALE=sim ZELNOR_NET=sim
  QT)
if(TARGET pc_notice_board_tests)
  target_compile_definitions(pc_notice_board_tests PRIVATE
    ZELNOR_DEMO_NOTICE_FILE="${CMAKE_SOURCE_DIR}/tests/fakes/http_server/data/notice_msg.xml")
endif()
