# The six sub-forms, the option pages the shell reaches, the engineer window and the Google
# sign-out, against the fake core, the sandbox's registry, the net sim and the fake HTTP
# server (offscreen).
zelnor_add_gtest(NAME pc_formsx_tests
  SOURCES formsx/forms_test_util.h formsx/forms_test.cpp formsx/home_form_test.cpp
          formsx/option_pages_test.cpp formsx/google_form_test.cpp formsx/google_oauth_test.cpp
          formsx/google_signin_test_util.h
          formsx/home_form_test_util.h formsx/display_setting_form_test.cpp
          formsx/language_faces_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib fake_http_server_fixture
  LABELS unit
  ENV ZELNOR_NET=sim ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
  QT)

# The home form's address watcher on the real system (netlink, getifaddrs): in a network
# namespace of its own, a veth pair gets an address and loses it.
zelnor_add_gtest(NAME pc_home_form_netns_tests
  SOURCES formsx/forms_test_util.h formsx/home_form_test_util.h formsx/home_form_netns_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib
  LABELS integration
  NETNS
  QT)

# The agreement form's licence view starts the web engine's helper process and loads the
# licence page from bin/string/. Chromium frees some of its own objects with a smaller sized
# delete than it allocated them with, which ASan cannot suppress: this program, like every
# program that builds the main window (and with it this form), runs without that check.
zelnor_add_gtest(NAME pc_formsx_web_tests
  SOURCES formsx/forms_test_util.h formsx/agreement_form_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib
  LABELS e2e
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0
      ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
  QT)

# The information form: the update check against the fake update server, the log collector
# (a fake "grabber.exe" in each test's program folder) and the customer centre through the
# launcher's sim; its screenshots use the shipped string table.
zelnor_add_gtest(NAME pc_information_form_tests
  SOURCES formsx/forms_test_util.h formsx/information_form_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib fake_http_server_fixture
  LABELS integration
  ENV ZELNOR_NET=sim ZELNOR_LAUNCHER=sim ZELNOR_DISPLAY=sim ZELNOR_SYSINFO=sim ZELNOR_USAGE_URL= ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
  QT)
if(TARGET pc_information_form_tests)
  target_compile_definitions(pc_information_form_tests PRIVATE
    ZELNOR_SHIPPED_STRING_TABLE="${CMAKE_CURRENT_LIST_DIR}/../string/string_table.xml")
endif()

# The option form: its pages' stacking on two Windows profiles (the sim sysinfo), the language
# relay, the wheel, and pictures of the form with the program's own texts.
zelnor_add_gtest(NAME pc_option_form_tests
  SOURCES formsx/forms_test_util.h formsx/option_test_util.h formsx/option_form_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib
  LABELS unit
  ENV ZELNOR_NET=sim ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
  QT)
if(TARGET pc_option_form_tests)
  target_compile_definitions(pc_option_form_tests PRIVATE
    ZELNOR_SHIPPED_STRING_TABLE="${CMAKE_CURRENT_LIST_DIR}/../string/string_table.xml")
endif()

# The Google OAuth client against the fake OAuth server (HTTPS with its own CA) in a network
# namespace of its own.
zelnor_add_gtest(NAME pc_google_oauth_tests
  SOURCES formsx/forms_test_util.h formsx/google_oauth_test_util.h formsx/google_signin_test_util.h
          formsx/google_oauth_client_test.cpp
          formsx/google_form_signin_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib oauth_server_fixture
  LABELS integration
  ENV ZELNOR_NET=sim ZELNOR_LAUNCHER=sim
  NETNS
  QT)

# The sign-in browser on Qt WebEngine against the fake OAuth server (HTTPS, its own CA), in a
# network namespace of its own; the web engine's sized-delete mismatch is not checked (see
# pc_formsx_web_tests).
zelnor_add_gtest(NAME pc_google_web_tests
  SOURCES formsx/forms_test_util.h formsx/google_oauth_test_util.h formsx/google_form_web_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib oauth_server_fixture
  LABELS e2e
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0
      ZELNOR_NET=sim ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
  NETNS
  QT)

# The Google sign-in on the real core with a private prosody (X-OAUTH2 with the token the fake
# OAuth server issues), in a network namespace of its own.
zelnor_add_gtest(NAME pc_google_real_core_tests
  SOURCES formsx/google_signin_test_util.h formsx/google_real_core_test.cpp
  LIBS zelnor_pc_program_lib zelnor_shell_testing zelnor oauth_server_fixture prosody_fixture
  NETNS
  LABELS e2e
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0
      ZELNOR_SERVICE=sim ZELNOR_DEVIO=sim ZELNOR_DISPLAY=sim ZELNOR_POWER=sim ZELNOR_USB=sim ZELNOR_NET=sim
  TIMEOUT 300
  QT)

# The Google sign-in window under a real window manager (xfwm4 on the Xorg dummy server): its
# close box, Esc on the X keyboard, a drag on its band, its place at 1280x800 and 800x600, and a
# page that cannot load on the real web view (no route out: a network namespace of its own).
# The page takes as long as the engine needs: ten minutes leave a hung engine's own failure
# message room before ctest's.
zelnor_add_gtest(NAME pc_google_signin_wm_tests
  SOURCES formsx/forms_test_util.h formsx/google_signin_test_util.h formsx/google_signin_wm_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib window_manager_fixture Qt6::QuickWidgets
  LABELS e2e
  TIMEOUT 600
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0
      ZELNOR_NET=sim ZELNOR_QT_DISPLAY=xorg ZELNOR_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
  NETNS
  QT)
if(TARGET pc_google_signin_wm_tests)
  target_compile_definitions(pc_google_signin_wm_tests PRIVATE
    ZELNOR_SHIPPED_STRING_TABLE="${CMAKE_CURRENT_LIST_DIR}/../string/string_table.xml")
endif()
