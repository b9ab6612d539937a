# The moved readers (zelnor_usbmux) and the server's usbmuxd stream (velmar_srv_usb).
zelnor_add_fuzzer(NAME usbmuxd_plist SOURCES usbmuxd_plist.cpp
  LIBS velmar_srv_usb zelnor_usbmux dbgout
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/usbmuxd_plist)
