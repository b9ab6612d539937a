zelnor_add_fuzzer(NAME xml_helpers SOURCES xml_helpers.cpp
  LIBS zelnor_xml
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/xml_helpers)
