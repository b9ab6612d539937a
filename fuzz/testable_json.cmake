zelnor_add_fuzzer(NAME testable_json_fuzz SOURCES testable_json.cpp
  LIBS zelnor_pc_harness dbgout
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/testable_json)
