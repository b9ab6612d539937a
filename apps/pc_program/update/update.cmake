# update: the update-information reader, the updater dialog and, Qt-free in a library of its
# own (the TSan stage builds it), the installer download.
add_library(zelnor_installer_download STATIC update/installer_download.cpp)
target_include_directories(zelnor_installer_download PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zelnor_installer_download PUBLIC zelnor_http zelnor_launcher zelnor_net dbgout Threads::Threads)

# The document's reader, Qt-free: the XML fuzz target reads the update document with it too.
add_library(zelnor_update_info STATIC update/update_xml_parser.cpp)
target_include_directories(zelnor_update_info PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zelnor_update_info PUBLIC zelnor_xml zelnor_http dbgout)

target_sources(zelnor_pc_program_lib PRIVATE
  update/gather_update.cpp
  update/updater_dlg.cpp
  app/updater_dlg.h)
target_link_libraries(zelnor_pc_program_lib PUBLIC zelnor_installer_download zelnor_update_info)

set(ZELNOR_UPDATE_URL "" CACHE STRING
    "Update-information document the tray program reads (empty: none); $ZELNOR_UPDATE_URL overrides it")
target_compile_definitions(zelnor_update_info PRIVATE "ZELNOR_UPDATE_URL_DEFAULT=\"${ZELNOR_UPDATE_URL}\"")
