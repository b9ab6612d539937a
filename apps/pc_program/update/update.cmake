# update: the gathering of the update information and the updater dialog; the document's
# reader and the installer download are Qt-free libraries of modules/update.
target_sources(zelnor_pc_program_lib PRIVATE
  update/gather_update.cpp
  update/updater_dlg.cpp
  app/updater_dlg.h)
target_link_libraries(zelnor_pc_program_lib PUBLIC zelnor_installer_download zelnor_update_info)
