# settings: the user's options (registry and core; stored account texts go through the
# scrambler, base/str_scramble), the connected tablet's record and the request sender of the
# core bridge.
target_sources(zelnor_pc_program_lib PRIVATE
  settings/windows_version.cpp
  settings/user_setting.cpp
  settings/connected_device_info.cpp
  settings/req_communicator.cpp)
target_link_libraries(zelnor_pc_program_lib PUBLIC zelnor_process zelnor_str_scramble)
