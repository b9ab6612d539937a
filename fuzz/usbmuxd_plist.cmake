zelnor_add_fuzzer(NAME usbmuxd_plist SOURCES usbmuxd_plist.cpp
  LIBS zelnorcore_objs zelnorcore_transport zelnorcore_processor zelnorcore_binding zelnorcore_hooks
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/usbmuxd_plist)
