# bridge: the main window's core bridge (fake core) and its session, power and device events
# (fake logind on a private bus, the USB simulation).
# The main window's agreement form loads the licence page in the web engine, whose teardown
# trips ASan's sized-delete check inside Chromium (see formsx.cmake): that check is off here.
zelnor_add_gtest(NAME pc_bridge_tests
  SOURCES bridge/bridge_test.cpp bridge/events_test.cpp bridge/connection_test.cpp
  LIBS zelnor_pc_program_lib zelnor_shell_testing fake_zelnorlib fake_logind_fixture fake_http_server_fixture
  LABELS integration
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0 ZELNOR_USB=sim
  QT
  # The session and power cases each start a private bus with the fake logind.
  PARTS logind=MainWindowEvents.*:Logind/*)

# The same window on the real core (libzelnor.so) with a simulated tablet, in a network
# namespace of its own; the helper service, input devices, power and USB are simulated.
zelnor_add_gtest(NAME pc_bridge_real_core_tests
  SOURCES bridge/real_core_test.cpp
  LIBS zelnor_pc_program_lib zelnor_shell_testing zelnor tablet_sim_lib
  NETNS
  LABELS e2e
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0
      ZELNOR_SERVICE=sim ZELNOR_DEVIO=sim ZELNOR_DISPLAY=sim ZELNOR_POWER=sim ZELNOR_USB=sim
  TIMEOUT 300
  QT)
