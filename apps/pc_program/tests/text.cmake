# text: the string table and the language list, on files written into the test's sandbox.
zelnor_add_gtest(NAME pc_text_tests
  SOURCES text/string_table_test.cpp text/language_list_test.cpp
  LIBS zelnor_pc_program_lib
  LABELS unit
  QT)
