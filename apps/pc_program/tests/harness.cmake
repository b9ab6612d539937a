# harness: the test-injection file, written into the test's own folder (Qt-free).
zelnor_add_gtest(NAME pc_harness_tests
  SOURCES harness/testable_test.cpp
  LIBS zelnor_pc_harness dbgout
  LABELS unit)
