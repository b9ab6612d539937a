# tray: the notification-area icon behind TrayIcon.
target_sources(zelnor_pc_program_lib PRIVATE
  tray/system_tray_icon.cpp)
