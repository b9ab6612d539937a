# skin: sources of zelnor_pc_program_lib (target_sources).
target_sources(zelnor_pc_program_lib PRIVATE
  skin/dialog_templates.cpp
  skin/dialog_sk.cpp
  skin/wnd_shadow.cpp)
# The shadow asks the X server (through Qt's own connection) whether a compositing manager runs.
find_package(X11 REQUIRED)
target_link_libraries(zelnor_pc_program_lib PRIVATE X11::X11 X11::xcb)
