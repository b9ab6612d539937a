zelnor_add_fuzzer(NAME velmar_srv_receive SOURCES velmar_srv_receive.cpp
  LIBS velmar_srv_net dbgout
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/velmar_srv_receive)
