# The engineer window and its history graph and analog meter (offscreen, the fake core).
zelnor_add_gtest(NAME pc_engineer_tests
  SOURCES engineer/graph_meter_test.cpp engineer/engineer_dlg_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib
  LABELS unit
  ENV ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
  QT)
