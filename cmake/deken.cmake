# Installs the library folder into a staging prefix and zips it as one
# top-level folder kestrin/.
#   cmake -DBUILD_DIR=... -DOUT_DIR=... -DFILE=name.dek -P deken.cmake
set(stage ${OUT_DIR}/deken-stage)
file(REMOVE_RECURSE ${stage})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${stage}
                RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "install into ${stage} failed")
endif()
file(REMOVE ${OUT_DIR}/${FILE})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT_DIR}/${FILE} --format=zip kestrin
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "writing ${OUT_DIR}/${FILE} failed")
endif()
file(REMOVE_RECURSE ${stage})
message(STATUS "wrote ${OUT_DIR}/${FILE}")
