# art: sources of zelnor_pc_program_lib (target_sources).
target_sources(zelnor_pc_program_lib PRIVATE art/gdiplus_bitmap.cpp)
