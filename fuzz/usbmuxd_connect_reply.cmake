zelnor_add_fuzzer(NAME usbmuxd_connect_reply SOURCES usbmuxd_connect_reply.cpp
  LIBS ${ZELNOR_CORE_LIBS}
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/usbmuxd_connect_reply)
