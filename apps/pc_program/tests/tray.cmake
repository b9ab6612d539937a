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
# tray on a status-notifier host: the program against the fake core in a second process, on this
# program's Xorg dummy display (under xfwm4 for the activation), with the fake host on a private
# session bus. Every case starts the program: the languages run as a part of their own. Four
# minutes and more on two cores when the machine is busy with other work.
zelnor_add_gtest(NAME pc_tray_host_tests
  SOURCES tray/tray_host_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib fake_tray_host_fixture window_manager_fixture
  LABELS e2e
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0 ZELNOR_USB=sim ZELNOR_NET=sim
      ZELNOR_POWER=sim ZELNOR_USAGE_URL= ZELNOR_QT_DISPLAY=xorg
  PARTS languages=Languages/*
  QT
  TIMEOUT 600)
