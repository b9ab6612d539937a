# Compiler flags: warnings, hidden symbols by default, sanitizers, the linker, ccache.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Everything is hidden unless marked for export.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
add_compile_definitions(_GNU_SOURCE)
# Every file is compiled as threaded code: the same macros everywhere (pkg-config's GLib flags
# bring -pthread), so the tests' precompiled header fits every test file.
add_compile_options(-pthread)

if(ZELNOR_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZELNOR_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZELNOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZELNOR_SANITIZE must be empty, asan or tsan")
endif()

# The sanitizer builds exist to run the tests: line tables are all their reports need, and
# full debug information makes the test files a tenth slower to compile.
if(ZELNOR_SANITIZE)
  add_compile_options(-g1)
endif()

# lld links the many test programs in less than half the time gold takes, and gold in about
# half the time of the default linker (gcc builds; with clang's sanitizer runtime gold warns).
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ZELNOR_HAVE_LLD)
if(ZELNOR_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  check_linker_flag(CXX -fuse-ld=gold ZELNOR_HAVE_GOLD)
  if(ZELNOR_HAVE_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()

# Debug builds check the documented lock order.
add_compile_definitions($<$<CONFIG:Debug>:ZELNOR_CHECK_LOCK_ORDER>)

# ZELNOR_BUILD_FUZZ builds the libFuzzer targets (scripts/fuzz.sh's optimised build, and
# test.sh's ASan tree, whose fuzz targets its fuzz stage runs). Only they and what they link
# are instrumented for libFuzzer (zelnor_fuzz_instrumentation, at the end of the top
# CMakeLists.txt): on every file, that instrumentation made the ASan tree a sixth slower to
# build. Only the fuzz targets link its main.
if(ZELNOR_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZELNOR_BUILD_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Shared libraries are linked with every symbol resolved, except in clang's sanitizer builds
# (fuzz, TSan): clang's sanitizer runtime is linked into the executables only, so a library
# leaves its calls open.
if(ZELNOR_BUILD_FUZZ OR (ZELNOR_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  set(ZELNOR_SHARED_NO_UNDEFINED "")
else()
  set(ZELNOR_SHARED_NO_UNDEFINED "-Wl,--no-undefined")
endif()
