# text: the string table and the language list, on files written into the test's sandbox.
# QString alone needs no QApplication: a plain test.
zelnor_add_gtest(NAME pc_text_tests
  SOURCES text/string_table_test.cpp text/language_list_test.cpp
  LIBS zelnor_pc_program_lib
  LABELS unit)
# Qt's targets build position-independent code, the shared precompiled header of plain tests
# does not: compile these without it rather than with a header the compiler rejects.
if(TARGET pc_text_tests)
  set_target_properties(pc_text_tests PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
endif()
