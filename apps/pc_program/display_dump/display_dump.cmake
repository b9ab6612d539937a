# display_dump: the display configuration written into the debug log. Qt-free, so the
# standalone server's records and its tests need no Qt.
add_library(zelnor_display_dump STATIC ${pc_exclude} ${CMAKE_CURRENT_LIST_DIR}/display_dump.cpp)
target_include_directories(zelnor_display_dump PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zelnor_display_dump PUBLIC zelnor_include zelnor_platform zelnor_display_paths)
target_link_libraries(zelnor_pc_program_lib PUBLIC zelnor_display_dump)
