# app: the application object, and the hooks of pieces not built yet.
target_sources(zelnor_pc_program_lib PRIVATE
  app/pc_program_app.cpp
  hooks.cpp)
