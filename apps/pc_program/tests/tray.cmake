# tray: the tray icon and menu and the USB driver check of the main window, against a
# recording tray, the fake core and the simulated USB device list.
zelnor_add_gtest(NAME pc_tray_tests
  SOURCES tray/tray_test.cpp tray/usb_check_test.cpp tray/tray_test_util.h common/fake_tray_icon.h
  LIBS zelnor_pc_program_lib fake_zelnorlib
  LABELS unit
  ENV ZELNOR_USB=sim
  QT)
