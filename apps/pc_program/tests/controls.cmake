# Custom controls: drawing, wrapping, toggling, drops (offscreen), and the web view (e2e: it
# starts the web engine's helper process).
zelnor_add_gtest(NAME pc_controls_tests
  SOURCES controls/line_wrap_test.cpp controls/xstatic_test.cpp controls/gdip_button_test.cpp
          controls/image_wnd_edit_test.cpp controls/screenshot_test.cpp controls/controls_test.qrc
  LIBS zelnor_pc_program_lib
  LABELS unit
  ENV ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
  QT)

# Chromium inside Qt WebEngine frees some of its own objects with a smaller sized delete than
# it allocated them with (when a page is torn down); ASan has no suppression for that kind, so
# this program alone runs without the check. Nothing else of ours is in it.
zelnor_add_gtest(NAME pc_controls_web_tests
  SOURCES controls/explorer_test.cpp
  LIBS zelnor_pc_program_lib
  LABELS e2e
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0
  QT)
