zelnor_add_fuzzer(NAME xmpp_stream SOURCES xmpp_stream.cpp
  LIBS zelnor_xmpp zelnor_jingle zelnorcore_objs zelnorcore_transport zelnorcore_processor zelnorcore_binding zelnorcore_hooks dbgout
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/xmpp_stream)
