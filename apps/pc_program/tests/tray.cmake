# tray: the tray icon and menu and the USB driver check of the main window, against a
# recording tray, the fake core and the simulated USB device list.
# The main window's agreement form loads the licence page in the web engine, whose teardown
# trips ASan's sized-delete check inside Chromium (see formsx.cmake): that check is off here.
zelnor_add_gtest(NAME pc_tray_tests
  SOURCES tray/tray_test.cpp tray/usb_check_test.cpp tray/tray_test_util.h
  LIBS zelnor_pc_program_lib zelnor_shell_testing fake_zelnorlib
  LABELS unit
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0 ZELNOR_USB=sim
  QT)
