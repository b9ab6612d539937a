# settings: the user's options on the sandbox's registry and the fake core, the connected
# tablet's record and the request sender.
zelnor_add_gtest(NAME pc_settings_tests
  SOURCES settings/user_setting_test.cpp settings/device_bridge_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib
  LABELS unit
  QT)
