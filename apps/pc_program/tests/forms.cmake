# Sub-form collection and the popup.
# The collection's tests link their own CreateSubFormObject (forms of a probing class) in
# place of the library's: its object file is then never taken from the archive.
zelnor_add_gtest(NAME pc_sub_form_collection_tests
  SOURCES forms/sub_form_collection_test.cpp
  LIBS zelnor_pc_program_lib
  LABELS unit
  QT)
zelnor_add_gtest(NAME pc_select_popup_tests
  SOURCES forms/select_popup_test.cpp forms/popup_test_util.h
  LIBS zelnor_pc_program_lib
  LABELS unit
  QT)
zelnor_add_gtest(NAME pc_select_popup_e2e_tests
  SOURCES forms/select_popup_e2e_test.cpp forms/popup_test_util.h
  LIBS zelnor_pc_program_lib
  LABELS e2e
  ENV ZELNOR_QT_DISPLAY=xorg ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
  QT)
