# forms: sources of zelnor_pc_program_lib (target_sources).
target_sources(zelnor_pc_program_lib PRIVATE
  forms/sub_form_factory.cpp
  forms/sub_form_collection.cpp
  forms/select_popup_dlg.cpp)
