# placement: the windows the program places beside or over its main window stay on the main
# window's screen, on three offscreen screens of different sizes side by side (the main window
# is made, as in main_dlg.cmake: the web engine's sized-delete check is off).
zelnor_add_gtest(NAME pc_placement_tests
  SOURCES placement/placement_test.cpp formsx/google_signin_test_util.h
  LIBS zelnor_pc_program_lib zelnor_shell_testing fake_zelnorlib
  LABELS unit
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0 ZELNOR_NET=sim ZELNOR_USB=sim
      ZELNOR_USAGE_URL= ZELNOR_QT_SCREENS=${PROJECT_SOURCE_DIR}/apps/shell/testing/screens.json
      ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
  QT)
