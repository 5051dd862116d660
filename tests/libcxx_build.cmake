# src/ as a macOS build compiles it: clang with libc++ (whose from_chars, for
# one, reads no doubles before version 20), with no warnings.
#   cmake -DCLANGXX=clang++ -DSRC_DIR=src -DINCLUDES="a;b" -DOUT=dir -P libcxx_build.cmake
file(GLOB sources ${SRC_DIR}/*/*.cpp)
set(flags -stdlib=libc++ -std=c++17 -O2 -Wall -Wextra -Wno-cast-function-type -Werror
    -ffp-contract=off -fno-exceptions -fno-rtti -fvisibility=hidden)
foreach(dir ${INCLUDES})
  list(APPEND flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${OUT})
foreach(src ${sources})
  get_filename_component(name ${src} NAME_WE)
  execute_process(COMMAND ${CLANGXX} ${flags} -c ${src} -o ${OUT}/${name}.o
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR err)
    message(FATAL_ERROR "${src} with libc++:\n${err}")
  endif()
endforeach()
list(LENGTH sources n)
message(STATUS "${n} files compile with ${CLANGXX} and libc++")
