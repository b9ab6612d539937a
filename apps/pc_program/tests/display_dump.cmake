# display_dump: the display configuration in the debug log, on the sim's model and on Xorg's
# dummy driver. Qt-free.
zelnor_add_gtest(NAME pc_display_dump_tests
  SOURCES display_dump/display_dump_test.cpp
  LIBS zelnor_display_dump
  LABELS unit)

zelnor_add_gtest(NAME pc_display_dump_e2e_tests
  SOURCES display_dump/display_dump_e2e_test.cpp
  LIBS zelnor_display_dump xorg_dummy_fixture
  LABELS e2e)
