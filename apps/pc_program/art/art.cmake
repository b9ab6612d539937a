# art: the images skingen draws at build time, embedded as Qt resources (":/PNG/<id>.png",
# ":/BITMAP/<id>.bmp", ":/ICON/<id>_<size>.png"), which zelnor_shell's loaders read.

zelnor_skin_resources(zelnor_pc_program_lib TABLE ${ZELNOR_SKINGEN_DIR}/skin_table.h NAME zelnor_art)
