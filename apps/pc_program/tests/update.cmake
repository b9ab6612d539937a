# update: the update information and the updater dialog offscreen, and the updater's
# screenshots on the Xorg dummy display (the installer download's own tests are in
# modules/update).
zelnor_add_gtest(NAME pc_update_tests
  SOURCES update/update_test.cpp
  LIBS zelnor_pc_program_lib fake_http_server_fixture
  LABELS integration
  ENV ZELNOR_NET=sim ZELNOR_LAUNCHER=sim ZELNOR_USAGE_URL=
  QT)
if(TARGET pc_update_tests)
  target_compile_definitions(pc_update_tests PRIVATE
    ZELNOR_SHIPPED_STRING_TABLE="${CMAKE_CURRENT_LIST_DIR}/../string/string_table.xml")
endif()

zelnor_add_gtest(NAME pc_updater_screens_tests
  SOURCES update/updater_screens_test.cpp
  LIBS zelnor_pc_program_lib fake_http_server_fixture
  LABELS e2e
  ENV ZELNOR_QT_DISPLAY=xorg ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots ZELNOR_NET=sim ZELNOR_LAUNCHER=sim ZELNOR_USAGE_URL=
  QT)
if(TARGET pc_updater_screens_tests)
  target_compile_definitions(pc_updater_screens_tests PRIVATE
    ZELNOR_SHIPPED_STRING_TABLE="${CMAKE_CURRENT_LIST_DIR}/../string/string_table.xml")
endif()
