# skin: sources of zelnor_pc_program_lib (target_sources).
