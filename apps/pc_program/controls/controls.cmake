# controls: sources of zelnor_pc_program_lib (target_sources).
target_sources(zelnor_pc_program_lib PRIVATE
  controls/memory_dc.cpp
  controls/line_wrap.cpp
  controls/xstatic.cpp
  controls/gdip_button.cpp
  controls/image_wnd.cpp
  controls/auto_wrap_edit.cpp
  controls/explorer_ga_info.cpp
  controls/font_face.cpp)

# The notice ticker of the main window.
target_sources(zelnor_pc_program_lib PRIVATE controls/notice_static.cpp)

# The engineer window's history graph and analog meter.
target_sources(zelnor_pc_program_lib PRIVATE controls/histogram_ctrl.cpp controls/analog_meter.cpp)
