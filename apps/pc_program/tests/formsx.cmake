# The six sub-forms, the option pages the shell reaches, the engineer window and the Google
# sign-out, against the fake core, the sandbox's registry, the net sim and the fake HTTP
# server (offscreen).
zelnor_add_gtest(NAME pc_formsx_tests
  SOURCES formsx/forms_test_util.h formsx/forms_test.cpp formsx/home_form_test.cpp
          formsx/option_pages_test.cpp formsx/google_form_test.cpp formsx/google_oauth_test.cpp
          formsx/display_setting_form_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib fake_http_server_fixture
  LABELS unit
  ENV ZELNOR_NET=sim ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
  QT)

# The agreement form's licence view starts the web engine's helper process and loads the
# licence page from bin/string/. Chromium frees some of its own objects with a smaller sized
# delete than it allocated them with, which ASan cannot suppress: this program alone runs
# without that check.
zelnor_add_gtest(NAME pc_formsx_web_tests
  SOURCES formsx/forms_test_util.h formsx/agreement_form_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib
  LABELS e2e
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0
      ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
  QT)
