# screens: the main window, its admission question, the window while a tablet is connected and
# the tray menu on the Xorg dummy display, saved for a person to look at. On xcb the web
# engine (the agreement form's view) leaves two blocks of a library it has unloaded, which
# LeakSanitizer can't name or suppress: this test runs without leak checks; the same windows
# are checked for leaks offscreen by the bridge, main window and forms tests. Its page's
# teardown trips ASan's sized-delete check inside Chromium (see formsx.cmake): off here too.
zelnor_add_gtest(NAME pc_main_window_screens_tests
  SOURCES screens/main_window_screens_test.cpp
  LIBS zelnor_pc_program_lib zelnor_shell_testing fake_zelnorlib
  LABELS e2e
  ENV ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:new_delete_type_mismatch=0 ZELNOR_QT_DISPLAY=xorg ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots ZELNOR_POWER=sim ZELNOR_USB=sim ZELNOR_USAGE_URL=
  QT)

# Every form of the main window in English, Korean and Japanese (offscreen): a picture of each,
# the captions checked for empty texts and raw keys. The main window's agreement form runs the
# web engine (see pc_main_dlg_tests for the sized-delete check).
zelnor_add_gtest(NAME pc_form_screens_tests
  SOURCES screens/form_screens_test.cpp
  LIBS zelnor_pc_program_lib zelnor_shell_testing fake_zelnorlib
  LABELS unit
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0 ZELNOR_NET=sim ZELNOR_USAGE_URL= ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots/forms
  QT)
