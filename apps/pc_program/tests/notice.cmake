# notice: the ticker's model and picture (offscreen), the notice reader and board against the
# fake HTTP server, and the ticker on the main window on the Xorg dummy display.
zelnor_add_gtest(NAME pc_notice_tests
  SOURCES notice/ticker_test.cpp
  LIBS zelnor_pc_program_lib
  LABELS unit
  ENV ZELNOR_LAUNCHER=sim
  QT)

zelnor_add_gtest(NAME pc_notice_board_tests
  SOURCES notice/notice_board_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib fake_http_server_fixture
  LABELS integration
  ENV ZELNOR_NET=sim ZELNOR_LAUNCHER=sim ZELNOR_LOCALE=sim ZELNOR_USAGE_URL=
  QT)
