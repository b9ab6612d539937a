# The shipped string table and language list against their readers and against the keys that
# the program's sources ask for (scanned when the test runs, so a new key without texts fails).
# The language list is read from its program folder, the source folder (string/ lies in it).
zelnor_add_gtest(NAME pc_strings_tests
  SOURCES strings/key_scan.cpp strings/shipped_strings_test.cpp
  LIBS zelnor_pc_program_lib
  LABELS unit
  QT)
if(TARGET pc_strings_tests)
  target_compile_definitions(pc_strings_tests PRIVATE
    ZELNOR_PC_PROGRAM_SOURCE_DIR="${CMAKE_CURRENT_LIST_DIR}/.."
    ZELNOR_SHIPPED_STRING_TABLE="${CMAKE_CURRENT_LIST_DIR}/../string/string_table.xml")
endif()
