zelnor_add_fuzzer(NAME adb_devices SOURCES adb_devices.cpp
  LIBS zelnor_adb_tools
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/adb_devices)
