# What both programs share stays apart from the core and from either program:
#
#   zelnor_layering_check(SHARED <library>...)
#
# The libraries named and every target built in their folders (their tests) link no core (the
# target zelnor, the fake core fake_zelnorlib, nothing built in modules/zelnorlib_core) and
# nothing built in an app's folder, and see no such folder on their include path; their files
# include none of the tray program's app/, main_dlg/ or forms/ nor the core's headers
# (zelnorlib/, zelnorlib_core/) and never name theApp. No app's folder (apps/*) includes, links
# or compiles anything of another app's folder; a folder of apps/ that holds a shared library
# (apps/shell) is no app's and every app may use it.
#
# Called at the end of the top CMakeLists.txt, once every target is known: the link graph is
# read here and written down; the test layering_check (unit, cmake/check-layering.cmake)
# checks it and reads the files, so it also sees an include added since the last configure.

include(ZelnorLinkGraph)

# Every target of the tree that `target` links, directly or through others, with its folder
# (<target>=<folder>), and the include folders it sees. Imported targets (Qt, the system's
# libraries) are not followed.
function(_zelnor_layering_closure target out_links out_includes)
  zelnor_link_closure(${target} linked)
  set(links "")
  set(includes "")
  get_target_property(own ${target} INCLUDE_DIRECTORIES)
  if(own)
    list(APPEND includes ${own})
  endif()
  foreach(t ${linked})
    get_target_property(dir ${t} SOURCE_DIR)
    list(APPEND links "${t}=${dir}")
    get_target_property(dirs ${t} INTERFACE_INCLUDE_DIRECTORIES)
    if(dirs)
      list(APPEND includes ${dirs})
    endif()
  endforeach()
  set(plain "")
  foreach(dir ${includes})
    if(dir MATCHES "^\\$<BUILD_INTERFACE:(.*)>$")
      set(dir "${CMAKE_MATCH_1}")
    endif()
    if(NOT dir MATCHES "\\$<")
      cmake_path(NORMAL_PATH dir)
      string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
      list(APPEND plain "${dir}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES plain)
  set(${out_links} "${links}" PARENT_SCOPE)
  set(${out_includes} "${plain}" PARENT_SCOPE)
endfunction()

function(_zelnor_layering_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _zelnor_layering_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

function(zelnor_layering_check)
  cmake_parse_arguments(L "" "" "SHARED" ${ARGN})
  if(NOT ZELNOR_BUILD_TESTS OR (ZELNOR_TEST_LABEL AND NOT ZELNOR_TEST_LABEL STREQUAL "unit"))
    return()
  endif()
  set(facts "# Written by zelnor_layering_check (cmake/ZelnorLayering.cmake) at configure time.\n")
  set(shared_dirs "")
  set(shared_files "")
  foreach(lib ${L_SHARED})
    if(NOT TARGET ${lib})
      message(FATAL_ERROR "zelnor_layering_check: no library ${lib}")
    endif()
    get_target_property(dir ${lib} SOURCE_DIR)
    list(APPEND shared_dirs ${dir})
    get_target_property(sources ${lib} SOURCES)
    foreach(source ${sources})
      if(NOT source MATCHES "\\$<")
        get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${dir}")
        list(APPEND shared_files ${source})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES shared_dirs)
  string(APPEND facts "set(LAYER_SHARED \"${L_SHARED}\")\n"
                      "set(LAYER_SHARED_DIRS \"${shared_dirs}\")\n"
                      "set(LAYER_SHARED_FILES \"${shared_files}\")\n")

  # The targets built in the shared libraries' folders and in apps/.
  _zelnor_layering_targets(${CMAKE_SOURCE_DIR} all)
  set(checked "")
  foreach(t ${all})
    get_target_property(dir ${t} SOURCE_DIR)
    set(keep OFF)
    foreach(root ${shared_dirs} ${CMAKE_SOURCE_DIR}/apps)
      string(FIND "${dir}/" "${root}/" at)
      if(at EQUAL 0)
        set(keep ON)
      endif()
    endforeach()
    if(NOT keep)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    list(APPEND checked ${t})
    _zelnor_layering_closure(${t} links includes)
    get_target_property(sources ${t} SOURCES)
    set(files "")
    foreach(source ${sources})
      if(source AND NOT source MATCHES "\\$<")
        get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${dir}")
        cmake_path(NORMAL_PATH source)
        list(APPEND files ${source})
      endif()
    endforeach()
    string(APPEND facts "set(LAYER_${t}_DIR \"${dir}\")\n"
                        "set(LAYER_${t}_LINKS \"${links}\")\n"
                        "set(LAYER_${t}_INCLUDES \"${includes}\")\n"
                        "set(LAYER_${t}_SOURCES \"${files}\")\n")
  endforeach()
  string(APPEND facts "set(LAYER_TARGETS \"${checked}\")\n")
  set(out ${CMAKE_BINARY_DIR}/layering_facts.cmake)
  file(CONFIGURE OUTPUT ${out} CONTENT "${facts}" @ONLY)

  add_test(NAME layering_check
           COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DFACTS=${out}
                   -P ${CMAKE_SOURCE_DIR}/cmake/check-layering.cmake)
  set_tests_properties(layering_check PROPERTIES LABELS unit TIMEOUT 120)
endfunction()
