# art: the images skingen draws at build time, embedded as Qt resources (":/PNG/<id>.png",
# ":/BITMAP/<id>.bmp", ":/ICON/<id>_<size>.png"), which zelnor_shell's loaders read.

set(art_out ${CMAKE_CURRENT_BINARY_DIR}/art)
set(art_qrc ${art_out}/zelnor_art.qrc)
add_custom_command(OUTPUT ${art_qrc}
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
          $<TARGET_FILE:skingen> ${ZELNOR_SKINGEN_DIR} ${art_out}
  DEPENDS skingen ${ZELNOR_SKINGEN_SYMBOLS}
  COMMENT "Drawing the tray program's images"
  VERBATIM)
# The qrc is written after the images, so rcc runs again whenever skingen did. (rcc is run
# here rather than through qt6_add_resources, which would make a written qrc re-run CMake.)
set(art_rcc_options "")
if(NOT QT_FEATURE_zstd)
  set(art_rcc_options --no-zstd)
endif()
set(art_rcc_sources ${art_out}/qrc_zelnor_art.cpp)
add_custom_command(OUTPUT ${art_rcc_sources}
  COMMAND Qt6::rcc ${art_rcc_options} --name zelnor_art --output ${art_rcc_sources} ${art_qrc}
  DEPENDS ${art_qrc} Qt6::rcc
  COMMENT "Embedding the tray program's images"
  VERBATIM)

# The resources register themselves from a static initialiser that nothing references: their
# object goes onto the link line of everything that links the library, not into the archive,
# where the linker would leave it out.
add_library(zelnor_pc_program_art OBJECT ${pc_exclude} ${art_rcc_sources})
target_link_libraries(zelnor_pc_program_art PRIVATE Qt6::Core)
target_link_libraries(zelnor_pc_program_lib INTERFACE $<TARGET_OBJECTS:zelnor_pc_program_art>)
add_dependencies(zelnor_pc_program_lib zelnor_pc_program_art)
