zelnor_add_fuzzer(NAME xml_helpers SOURCES xml_helpers.cpp
  LIBS zelnor_xml zelnor_update_info zelnor_srv_update_info zelnor_notice_rules
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/xml_helpers)
