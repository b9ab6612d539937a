# art: sources of zelnor_pc_program_lib (target_sources), and the images skingen draws at build
# time, embedded as Qt resources (":/PNG/<id>.png", ":/BITMAP/<id>.bmp", ":/ICON/<id>_<size>.png").
target_sources(zelnor_pc_program_lib PRIVATE art/gdiplus_bitmap.cpp art/icon_resource.cpp)

zelnor_skin_resources(zelnor_pc_program_lib TABLE ${ZELNOR_SKINGEN_DIR}/skin_table.h NAME zelnor_art)
