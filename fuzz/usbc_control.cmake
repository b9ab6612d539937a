zelnor_add_fuzzer(NAME usbc_control SOURCES usbc_control.cpp
  LIBS ${ZELNOR_CORE_LIBS}
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/usbc_control)
