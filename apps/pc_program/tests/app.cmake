# app: the application object's start-up against the fake core (in this process, and a second
# start of this program in another), its small services and the usage pages. The addresses asked
# at start (two more starts of the program) run as a part of their own. The end with a window
# open: each window of the program's list in a child program ended by a signal, and by a log-off
# of the fake logind's session or a shutdown.
# The main window's agreement form loads the licence page in the web engine, whose teardown
# trips ASan's sized-delete check inside Chromium (see formsx.cmake): that check is off here.
zelnor_add_gtest(NAME pc_app_tests
  SOURCES app/app_test.cpp app/startup_test.cpp app/end_test_util.h
  LIBS zelnor_pc_program_lib fake_zelnorlib fake_http_server_fixture fake_logind_fixture
  LABELS integration
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0 ZELNOR_NET=sim ZELNOR_USAGE_URL=
  # The end with each window open runs each window in a program of its own, twice (a signal,
  # and a log-off or a shutdown): a part for each way. The signal's part starts the program 18
  # times: on two busy cores that took up to five minutes.
  PARTS addresses=StartUp.AsksOnlyTheAddressesSetNoneByDefault
        end_signal=Windows/*_Signal end_logoff=Windows/*_LogOff end_shutdown=Windows/*_Shutdown
  TIMEOUT 600
  QT)
if(TARGET pc_app_tests)
  # The standalone server shares the single-instance name: a case starts it beside this program.
  add_dependencies(pc_app_tests zelnor_windows_server)
  target_compile_definitions(pc_app_tests PRIVATE
    ZELNOR_TEST_PROGRAM_VERSION="${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${pc_version_patch}.${pc_version_tweak}"
    # The window classes of the program are read from its sources.
    ZELNOR_PC_PROGRAM_SOURCE_DIR="${CMAKE_CURRENT_LIST_DIR}/..")
endif()

# The end with a window open on the real core (libzelnor.so) while a simulated tablet (the
# tablet_sim program) extends the desktop of the Xorg dummy, in a network namespace of its own;
# the helper service, input devices, power and USB are simulated. Each window is a program of
# its own (this one, started again): the windows run in three parts side by side, the web
# engine's windows in one of them.
zelnor_add_gtest(NAME pc_app_real_core_tests
  SOURCES app/end_real_core_test.cpp app/end_test_util.h
  LIBS zelnor_pc_program_lib zelnor xorg_dummy_fixture
  NETNS
  LABELS e2e
  ENV ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0 ZELNOR_USAGE_URL=
      ZELNOR_SERVICE=sim ZELNOR_DEVIO=sim ZELNOR_POWER=sim ZELNOR_USB=sim
  TIMEOUT 600
  PARTS questions=*Question:*Disconnect:*Notice:*Popup web=*Agreement:*GoogleSignIn:*Google
  QT)
if(TARGET pc_app_real_core_tests)
  add_dependencies(pc_app_real_core_tests tablet_sim zelnor_reg)
endif()
