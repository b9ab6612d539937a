# harness: the test-injection file (CTestable), a Qt-free library of its own so that the fuzz
# build's target links it without the tray program. DbgOut comes from whoever links it (the
# core library in the program, the real log in tests and the fuzzer).
find_path(ZELNOR_RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
add_library(zelnor_pc_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/testable.cpp)
target_include_directories(zelnor_pc_harness PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_include_directories(zelnor_pc_harness SYSTEM PUBLIC ${ZELNOR_RAPIDJSON_INCLUDE_DIR})
target_link_libraries(zelnor_pc_harness PUBLIC zelnor_include)
target_link_libraries(zelnor_pc_program_lib PUBLIC zelnor_pc_harness)
# RapidJSON's parse stack adds to its null top before its first growth: clang's UBSan calls that
# a pointer overflow on every parse (a fault of the header, not of ours).
target_compile_options(zelnor_pc_harness PRIVATE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=pointer-overflow>)
