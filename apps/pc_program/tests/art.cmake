# art: the images skingen draws, read back through the program's loaders.
zelnor_add_gtest(NAME pc_art_tests
  SOURCES art/art_test.cpp
  LIBS zelnor_pc_program_lib
  LABELS unit
  QT)
if(TARGET pc_art_tests)
  target_include_directories(pc_art_tests PRIVATE ${ZELNOR_SKINGEN_DIR})
endif()

# A sheet of every image with its id, shown on the Xorg dummy and taken from the screen.
zelnor_add_gtest(NAME pc_art_sheet_tests
  SOURCES art/art_sheet_test.cpp
  LIBS zelnor_pc_program_lib
  LABELS e2e
  ENV ZELNOR_QT_DISPLAY=xorg ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
  QT)
if(TARGET pc_art_sheet_tests)
  target_include_directories(pc_art_sheet_tests PRIVATE ${ZELNOR_SKINGEN_DIR})
endif()
