# main_dlg: the main window on the fake core (offscreen): the connected time and data texts
# with a clock seam, messages, keys and the orderly exit.
zelnor_add_gtest(NAME pc_main_dlg_tests
  SOURCES main_dlg/main_dlg_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib
  LABELS unit
  ENV ZELNOR_NET=sim ZELNOR_USAGE_URL=
  QT)
