zelnor_add_fuzzer(NAME usbmuxd_plist SOURCES usbmuxd_plist.cpp
  LIBS ${ZELNOR_CORE_LIBS}
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/usbmuxd_plist)
