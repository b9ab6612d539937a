# The tree's libraries and programs of several files compile a few files at a time, as one unit
# each (unity build): most of a file's compile time under the sanitizers went into the same
# standard, Boost and system headers that its neighbours load again.
#
#   zelnor_unity_build()   at the end of the top CMakeLists.txt, once every target is known
#
# Test programs already compile as one unit (cmake/ZelnorTesting.cmake) and keep their setting.
# Files of one unit share their anonymous namespaces and macros: a helper of the same name in
# two files of one library is a clash in the build, which a rename or a shared header mends.
# ZELNOR_UNITY_BATCH files go into one unit: enough to load the headers once for most libraries,
# few enough that two cores still have units to share at the end of a library.
set(ZELNOR_UNITY_BATCH 8 CACHE STRING "Files per unit of the libraries' unity build (0: one unit per target)")
option(ZELNOR_UNITY "Compile the libraries' files a few at a time, as one unit each" ON)

function(zelnor_unity_build)
  if(NOT ZELNOR_UNITY)
    return()
  endif()
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      _zelnor_unity_target(${t})
    endforeach()
  endwhile()
endfunction()

function(_zelnor_unity_target t)
  get_target_property(type ${t} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  # Set already (the test programs), or a precompiled header of its own, which loads the
  # target's headers once already.
  get_target_property(unity ${t} UNITY_BUILD)
  get_target_property(pch ${t} PRECOMPILE_HEADERS)
  get_target_property(pch_from ${t} PRECOMPILE_HEADERS_REUSE_FROM)
  if(unity OR pch OR pch_from)
    return()
  endif()
  get_target_property(dir ${t} SOURCE_DIR)
  get_target_property(sources ${t} SOURCES)
  set(files 0)
  foreach(source ${sources})
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(c|cc|cpp|cxx)$")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${dir}")
    # Xlib's macros (None, Status, BadName, NoValue, ...) would reach the files after it in the
    # unit: a file that includes X11's headers, or our X11 helpers, compiles alone.
    if(EXISTS "${path}")
      file(STRINGS "${path}" x11 REGEX "^[ \t]*#[ \t]*include.*([Xx]11|lockkeys_internal)" LIMIT_COUNT 1)
      if(x11)
        set_source_files_properties("${path}" TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        continue()
      endif()
    endif()
    math(EXPR files "${files} + 1")
  endforeach()
  if(files GREATER 1)
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZELNOR_UNITY_BATCH})
  endif()
endfunction()
