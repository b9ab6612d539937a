# bridge: the main window's core bridge (fake core) and its session, power and device events
# (fake logind on a private bus, the USB simulation).
zelnor_add_gtest(NAME pc_bridge_tests
  SOURCES bridge/bridge_test.cpp bridge/events_test.cpp bridge/connection_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib fake_logind_fixture fake_http_server_fixture
  LABELS integration
  ENV ZELNOR_USB=sim
  QT)
