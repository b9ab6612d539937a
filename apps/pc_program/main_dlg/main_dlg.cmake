# main_dlg: the main window, one file per area.
target_sources(zelnor_pc_program_lib PRIVATE
  main_dlg/main_dlg.cpp
  main_dlg/main_dlg_bridge.cpp
  main_dlg/main_dlg_events.cpp
  main_dlg/main_dlg_tray.cpp
  main_dlg/main_dlg_usb.cpp
  main_dlg/program_windows.cpp)
# The system events (main_dlg_events.cpp) follow the platform's power and USB sources.
target_link_libraries(zelnor_pc_program_lib PUBLIC zelnor_power zelnor_usb)
