# Skinned dialog base and shadow.
zelnor_add_gtest(NAME pc_skin_tests
  SOURCES skin/dialog_sk_test.cpp skin/render_shadow_test.cpp skin/res/skin_test.qrc
  LIBS zelnor_pc_program_lib
  LABELS unit
  QT)

# The shadow on a real X server under a compositing manager (xcompmgr), and without one.
find_package(X11 REQUIRED)
zelnor_add_gtest(NAME pc_skin_shadow_e2e_tests
  SOURCES skin/shadow_e2e_test.cpp
  LIBS zelnor_pc_program_lib X11::X11 X11::xcb
  LABELS e2e
  ENV ZELNOR_QT_DISPLAY=xorg ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
  QT)
