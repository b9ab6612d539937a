# main_dlg: the main window on the fake core (offscreen): the connected time and data texts
# with a clock seam, messages, keys and the orderly exit.
# The main window's agreement form loads the licence page in the web engine, whose teardown
# trips ASan's sized-delete check inside Chromium (see formsx.cmake): that check is off here.
zelnor_add_gtest(NAME pc_main_dlg_tests
  SOURCES main_dlg/main_dlg_test.cpp
  LIBS zelnor_pc_program_lib zelnor_shell_testing fake_zelnorlib
  LABELS unit
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0 ZELNOR_NET=sim ZELNOR_USAGE_URL=
  QT)

# The main window under a real window manager (xfwm4 on the Xorg dummy server): a tap and drags
# on its title band, its fixed size (the sized-delete check off as above).
zelnor_add_gtest(NAME pc_main_window_wm_tests
  SOURCES main_dlg/main_window_wm_test.cpp
  LIBS zelnor_pc_program_lib zelnor_shell_testing fake_zelnorlib window_manager_fixture
  LABELS e2e
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0 ZELNOR_QT_DISPLAY=xorg
      ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots ZELNOR_NET=sim ZELNOR_POWER=sim ZELNOR_USB=sim
      ZELNOR_USAGE_URL=
  QT)
