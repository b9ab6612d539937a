# settings: the user's options (registry and core), the scrambler of stored account texts,
# the connected tablet's record and the request sender of the core bridge.
target_sources(zelnor_pc_program_lib PRIVATE
  settings/str_scramble.cpp
  settings/windows_version.cpp
  settings/user_setting.cpp
  settings/connected_device_info.cpp
  settings/req_communicator.cpp)
target_link_libraries(zelnor_pc_program_lib PUBLIC zelnor_process)
