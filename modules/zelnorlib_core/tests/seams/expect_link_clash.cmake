# cmake -DBUILD_DIR=<build tree> -DTARGET=<program> -DFUNCTIONS=<name,name,...> -P expect_link_clash.cmake
# Builds the program, which must fail to link with every one of the functions named as a
# duplicate symbol.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "${TARGET} linked: a fake and the real definition of a function live side by side")
endif()
string(REPLACE "," ";" functions "${FUNCTIONS}")
set(missing "")
foreach(function ${functions})
  # GNU ld and gold: multiple definition of `f()' (quotes vary); lld: duplicate symbol: f()
  if(NOT output MATCHES "(multiple definition of|duplicate symbol:) [^A-Za-z_]*${function}\\(")
    list(APPEND missing ${function})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "${TARGET} failed to link, but not on a duplicate of: ${missing}\n${output}")
endif()
list(LENGTH functions count)
message(STATUS "${TARGET}: each of the ${count} faked functions is a duplicate symbol")
