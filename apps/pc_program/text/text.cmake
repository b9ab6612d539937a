# text: sources of zelnor_pc_program_lib (target_sources).
# The string table and the language list, read through the XML helpers (zelnor_xml).
target_sources(zelnor_pc_program_lib PRIVATE
  text/string_table.cpp
  text/language_list.cpp)

# The string files lie beside the program: string/*.xml and the licence page string/*.htm are
# copied to bin/string/ whenever they change. The folder may still be empty.
file(GLOB zelnor_string_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../string/*.xml
     ${CMAKE_CURRENT_LIST_DIR}/../string/*.htm)
set(zelnor_string_outputs "")
foreach(src ${zelnor_string_files})
  get_filename_component(name ${src} NAME)
  set(out ${CMAKE_BINARY_DIR}/bin/string/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin/string
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${src} ${out}
    DEPENDS ${src}
    COMMENT "Copying string/${name} beside the program"
    VERBATIM)
  list(APPEND zelnor_string_outputs ${out})
endforeach()
add_custom_target(zelnor_pc_program_strings DEPENDS ${zelnor_string_outputs})
add_dependencies(zelnor_pc_program_lib zelnor_pc_program_strings)
