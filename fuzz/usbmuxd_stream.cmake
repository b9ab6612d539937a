zelnor_add_fuzzer(NAME usbmuxd_stream SOURCES usbmuxd_stream.cpp
  LIBS zelnorcore_objs zelnorcore_transport zelnorcore_processor zelnorcore_binding zelnorcore_hooks
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/usbmuxd_stream)
