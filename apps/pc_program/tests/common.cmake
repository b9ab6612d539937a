zelnor_add_gtest(NAME pc_win_ui_tests
  SOURCES common/win_ui_test.cpp
  LIBS zelnor_pc_program_lib
  LABELS unit
  QT)
