# app: the application object's start-up against the fake core (in this process, and a second
# start of this program in another), its small services and the usage pages. The addresses asked
# at start (two more starts of the program) run as a part of their own.
# The main window's agreement form loads the licence page in the web engine, whose teardown
# trips ASan's sized-delete check inside Chromium (see formsx.cmake): that check is off here.
zelnor_add_gtest(NAME pc_app_tests
  SOURCES app/app_test.cpp app/startup_test.cpp
  LIBS zelnor_pc_program_lib fake_zelnorlib fake_http_server_fixture
  LABELS integration
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0 ZELNOR_NET=sim ZELNOR_USAGE_URL=
  PARTS addresses=StartUp.AsksOnlyTheAddressesSetNoneByDefault
  QT)
if(TARGET pc_app_tests)
  # The standalone server shares the single-instance name: a case starts it beside this program.
  add_dependencies(pc_app_tests zelnor_windows_server)
  target_compile_definitions(pc_app_tests PRIVATE
    ZELNOR_TEST_PROGRAM_VERSION="${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${pc_version_patch}.${pc_version_tweak}"
    # The window classes of the program are read from its sources.
    ZELNOR_PC_PROGRAM_SOURCE_DIR="${CMAKE_CURRENT_LIST_DIR}/..")
endif()
