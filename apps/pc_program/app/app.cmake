# app: the application object, and the hooks of pieces not built yet.
target_sources(zelnor_pc_program_lib PRIVATE
  app/message_box.cpp
  app/pc_program_app.cpp
  app/signal_exit.cpp
  app/usage_page.cpp
  hooks.cpp)

# The program's version is the project's, in four parts.
set(pc_version_tweak "${PROJECT_VERSION_TWEAK}")
if(pc_version_tweak STREQUAL "")
  set(pc_version_tweak 0)
endif()
set(pc_version_patch "${PROJECT_VERSION_PATCH}")
if(pc_version_patch STREQUAL "")
  set(pc_version_patch 0)
endif()
set(ZELNOR_USAGE_URL "https://www.zelnor.com/PCGA.html" CACHE STRING
    "Usage page the tray program requests (empty: none); $ZELNOR_USAGE_URL overrides it")
set_source_files_properties(app/pc_program_app.cpp app/usage_page.cpp PROPERTIES COMPILE_DEFINITIONS
  "ZELNOR_PC_PROGRAM_VERSION=\"${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${pc_version_patch}.${pc_version_tweak}\";ZELNOR_USAGE_URL_DEFAULT=\"${ZELNOR_USAGE_URL}\"")
