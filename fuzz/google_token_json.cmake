# The Google sign-in's JSON readers: the token endpoint's replies, the stored token record and
# the user information. Qt-free, so only their own source is built here.
zelnor_add_fuzzer(NAME google_token_json_fuzz
  SOURCES google_token_json.cpp ${CMAKE_SOURCE_DIR}/apps/pc_program/forms/google_token_json.cpp
  LIBS dbgout
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/google_token_json)
if(TARGET google_token_json_fuzz)
  target_include_directories(google_token_json_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/apps/pc_program)
  target_compile_definitions(google_token_json_fuzz PRIVATE PICOJSON_USE_INT64)
endif()
