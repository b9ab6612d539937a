zelnor_add_fuzzer(NAME adb_devices SOURCES adb_devices.cpp
  LIBS zelnorcore_objs zelnorcore_transport zelnorcore_processor zelnorcore_binding zelnorcore_hooks
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/adb_devices)
