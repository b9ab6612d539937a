zelnor_add_fuzzer(NAME usbc_control SOURCES usbc_control.cpp
  LIBS zelnorcore_objs zelnorcore_transport zelnorcore_binding zelnorcore_hooks zelnorcore_processor
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/usbc_control)
