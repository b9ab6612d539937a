#   zelnor_skin_resources(<target> TABLE <table header> [NAME <resource name>])
#
# Draws one program's table of images (a header that defines skingen::kArt, see skin.h) at
# build time and embeds the images in <target> as Qt resources: ":/PNG/<id>.png",
# ":/BITMAP/<id>.bmp", ":/ICON/<id>_<size>.png". The programs' ids repeat with different images:
# each embeds only its own table. NAME (by default the target's name) names the resources for
# rcc and must differ per table, so that two sets in one link do not clash; the build writes
# them under <current binary dir>/<NAME>/.
# A static library passes the resources on to everything that links it; an executable or a
# shared library links them itself.

function(zelnor_skin_resources target)
  cmake_parse_arguments(S "" "TABLE;NAME" "" ${ARGN})
  if(NOT S_TABLE OR S_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zelnor_skin_resources(<target> TABLE <table header> [NAME <name>])")
  endif()
  if(NOT S_NAME)
    string(MAKE_C_IDENTIFIER "${target}" S_NAME)
  endif()
  get_property(names GLOBAL PROPERTY ZELNOR_SKIN_NAMES)
  if(S_NAME IN_LIST names)
    message(FATAL_ERROR "zelnor_skin_resources: two tables are named ${S_NAME}")
  endif()
  set_property(GLOBAL APPEND PROPERTY ZELNOR_SKIN_NAMES ${S_NAME})
  get_filename_component(table ${S_TABLE} ABSOLUTE)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core)

  # The TSan stage builds only what a tsan-labelled test links (Debian's Qt is not built for
  # TSan).
  set(exclude "")
  if(ZELNOR_TEST_LABEL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()

  # The table's generator: skingen over this one table, built when its images are.
  set(generator ${S_NAME}_skingen)
  add_executable(${generator} EXCLUDE_FROM_ALL ${ZELNOR_SKINGEN_DIR}/skingen_main.cpp)
  target_compile_definitions(${generator} PRIVATE SKINGEN_TABLE="${table}")
  target_link_libraries(${generator} PRIVATE skingen_draw)

  set(out ${CMAKE_CURRENT_BINARY_DIR}/${S_NAME})
  set(qrc ${out}/images.qrc)
  add_custom_command(OUTPUT ${qrc}
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
            $<TARGET_FILE:${generator}> ${ZELNOR_SKINGEN_DIR} ${out}
    DEPENDS ${generator} ${ZELNOR_SKINGEN_SYMBOLS}
    COMMENT "Drawing the images of ${S_NAME}"
    VERBATIM)
  # The qrc is written after the images, so rcc runs again whenever the generator did. (rcc is
  # run here rather than through qt6_add_resources, which would make a written qrc re-run CMake.)
  set(rcc_options "")
  if(NOT QT_FEATURE_zstd)
    set(rcc_options --no-zstd)
  endif()
  set(rcc_source ${out}/qrc_${S_NAME}.cpp)
  add_custom_command(OUTPUT ${rcc_source}
    COMMAND Qt6::rcc ${rcc_options} --name ${S_NAME} --output ${rcc_source} ${qrc}
    DEPENDS ${qrc} Qt6::rcc
    COMMENT "Embedding the images of ${S_NAME}"
    VERBATIM)

  # The resources register themselves from a static initialiser that nothing references: their
  # object goes onto the link line of everything that links a static library, not into the
  # archive, where the linker would leave it out.
  set(images ${S_NAME}_images)
  add_library(${images} OBJECT ${exclude} ${rcc_source})
  target_link_libraries(${images} PRIVATE Qt6::Core)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    target_link_libraries(${target} INTERFACE $<TARGET_OBJECTS:${images}>)
  else()
    target_link_libraries(${target} PRIVATE $<TARGET_OBJECTS:${images}>)
  endif()
  add_dependencies(${target} ${images})
endfunction()
