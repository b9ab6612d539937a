# tray: the notification-area icon behind TrayIcon.
target_sources(zelnor_pc_program_lib PRIVATE
  tray/system_tray_icon.cpp)
# The USB driver check (main_dlg_usb.cpp) reads the platform's USB device list.
target_link_libraries(zelnor_pc_program_lib PUBLIC zelnor_usb)
