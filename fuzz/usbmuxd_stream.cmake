zelnor_add_fuzzer(NAME usbmuxd_stream SOURCES usbmuxd_stream.cpp
  LIBS ${ZELNOR_CORE_LIBS}
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/usbmuxd_stream)
