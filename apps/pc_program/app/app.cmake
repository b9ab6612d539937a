# app: the application object.
target_sources(zelnor_pc_program_lib PRIVATE
  app/pc_program_app.cpp
  app/usage_page.cpp)

# The program's version is the project's, in four parts.
set(pc_version_tweak "${PROJECT_VERSION_TWEAK}")
if(pc_version_tweak STREQUAL "")
  set(pc_version_tweak 0)
endif()
set(pc_version_patch "${PROJECT_VERSION_PATCH}")
if(pc_version_patch STREQUAL "")
  set(pc_version_patch 0)
endif()
set(ZELNOR_USAGE_URL "" CACHE STRING
    "Usage page the tray program requests (empty: none); $ZELNOR_USAGE_URL overrides it")
set_source_files_properties(app/pc_program_app.cpp app/usage_page.cpp PROPERTIES COMPILE_DEFINITIONS
  "ZELNOR_PC_PROGRAM_VERSION=\"${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${pc_version_patch}.${pc_version_tweak}\";ZELNOR_USAGE_URL_DEFAULT=\"${ZELNOR_USAGE_URL}\"")

# Notices: the reader and the notice board (the main window's part of it), and the addresses
# they use; each overridden by the environment variable of the same name, empty = no request.
target_sources(zelnor_pc_program_lib PRIVATE main_dlg/main_dlg_notice.cpp)
# The notices' date and version ranges, Qt-free: the XML fuzz target reads them too.
add_library(zelnor_notice_rules STATIC main_dlg/notice_rules.cpp)
target_include_directories(zelnor_notice_rules PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zelnor_pc_program_lib PUBLIC zelnor_notice_rules)
set(ZELNOR_NOTICE_URL "" CACHE STRING
    "Notice list the tray program reads at start (empty: none); $ZELNOR_NOTICE_URL overrides it")
set(ZELNOR_WEBSITE_URL "" CACHE STRING
    "The maker's web site, the fall-back notice's link (empty: none); $ZELNOR_WEBSITE_URL overrides it")
set_property(SOURCE main_dlg/main_dlg_notice.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "ZELNOR_NOTICE_URL_DEFAULT=\"${ZELNOR_NOTICE_URL}\"" "ZELNOR_WEBSITE_URL_DEFAULT=\"${ZELNOR_WEBSITE_URL}\"")
