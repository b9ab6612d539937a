# The core's object libraries (modules/zelnorlib_core/CMakeLists.txt), for every program that
# links the whole core: libzelnor.so, the core's tests, benchmarks and fuzzers.
#
#   ${ZELNOR_CORE_LIBS}                           all of them
#   zelnor_core_libs(<var> WITHOUT <library>...)  all but the given ones
#
# A test that fakes a function links every library but the one of that function; a fake linked
# beside its real library is a duplicate symbol.
set(ZELNOR_CORE_LIBS
    zelnorcore_objs
    zelnorcore_transport
    zelnorcore_processor
    zelnorcore_binding
    zelnorcore_sleep
    zelnorcore_vdisplay_enable
    zelnorcore_vdisplay_extendmode
    zelnorcore_google_write
    zelnorcore_sound_init
    zelnorcore_cursor_init
    zelnorcore_noti)

function(zelnor_core_libs var)
  cmake_parse_arguments(C "" "" "WITHOUT" ${ARGN})
  foreach(lib ${C_WITHOUT})
    if(NOT lib IN_LIST ZELNOR_CORE_LIBS)
      message(FATAL_ERROR "zelnor_core_libs: ${lib} is not one of the core's object libraries")
    endif()
  endforeach()
  set(libs ${ZELNOR_CORE_LIBS})
  if(C_WITHOUT)
    list(REMOVE_ITEM libs ${C_WITHOUT})
  endif()
  set(${var} ${libs} PARENT_SCOPE)
endfunction()
