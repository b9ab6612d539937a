zelnor_add_fuzzer(NAME xmpp_stream SOURCES xmpp_stream.cpp
  LIBS zelnor_xmpp zelnor_jingle ${ZELNOR_CORE_LIBS} dbgout
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/xmpp_stream)
