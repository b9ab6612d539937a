# forms: sources of zelnor_pc_program_lib (target_sources).
target_sources(zelnor_pc_program_lib PRIVATE
  forms/sub_form_factory.cpp
  forms/sub_form_collection.cpp
  forms/select_popup_dlg.cpp
  forms/home_form_dlg.cpp
  forms/option_form_dlg.cpp
  forms/option_pages.cpp
  forms/auto_connect_option_dlg.cpp
  forms/language_option_dlg.cpp
  forms/display_setting_form_dlg.cpp
  forms/google_form_dlg.cpp
  forms/information_form_dlg.cpp
  forms/agreement_form_dlg.cpp
  forms/engineer_dlg.cpp
  forms/google_oauth.cpp
  forms/google_token_json.cpp)
# The information form's customer-centre page when the string table has none ("T00320").
set(ZELNOR_SUPPORT_URL "" CACHE STRING
    "Customer-centre page the information form opens when the string table has none (empty: none)")
set_property(SOURCE forms/information_form_dlg.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "ZELNOR_SUPPORT_URL=\"${ZELNOR_SUPPORT_URL}\"")
# The Google token record is read with picojson; its FILETIME needs 64-bit integers.
target_compile_definitions(zelnor_pc_program_lib PUBLIC PICOJSON_USE_INT64)
