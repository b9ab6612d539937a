zelnor_add_fuzzer(NAME srv_ini SOURCES srv_ini.cpp
  LIBS velmar_srv_store
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/srv_ini)
