# The engineer window and its history graph and analog meter (offscreen, the fake core).
zelnor_add_gtest(NAME pc_engineer_tests
  SOURCES engineer/graph_meter_test.cpp engineer/engineer_dlg_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib
  LABELS unit
  ENV ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
  QT)

# The same window on the real core and the Xorg dummy display, with the simulated tablet's
# program streaming, in a network namespace of its own; the helper service, input devices,
# power and USB are simulated. The main window's licence page trips ASan's sized-delete check
# inside Chromium on teardown (see formsx.cmake): off here.
zelnor_add_gtest(NAME pc_engineer_real_core_tests
  SOURCES engineer/engineer_real_core_test.cpp
  LIBS zelnor_pc_program_lib zelnor_shell_testing zelnor xorg_dummy_fixture
  NETNS
  LABELS e2e
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0
      ZELNOR_SERVICE=sim ZELNOR_DEVIO=sim ZELNOR_POWER=sim ZELNOR_USB=sim
      ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
  TIMEOUT 300
  QT)
if(TARGET pc_engineer_real_core_tests)
  add_dependencies(pc_engineer_real_core_tests tablet_sim)
endif()
