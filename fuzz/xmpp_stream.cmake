zelnor_add_fuzzer(NAME xmpp_stream SOURCES xmpp_stream.cpp
  LIBS zelnor_xmpp dbgout
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/xmpp_stream)
