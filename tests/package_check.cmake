# Builds and runs the outside driver of examples/find_package against the
# installed project (MODE install), or the driver of examples/add_subdirectory,
# which builds the project inside its own tree (MODE subdirectory).
# Expects -DMODE, -DBUILD_DIR, -DSOURCE_DIR and -DWORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "install")
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/find_package -B ${WORK_DIR}/build
      -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
  foreach(program simulate pairing histogram)
    if(NOT EXISTS ${WORK_DIR}/prefix/bin/${program})
      message(FATAL_ERROR "the program ${program} was not installed")
    endif()
  endforeach()
else()
  # No build type given: the project must not impose its own on the parent.
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/add_subdirectory -B ${WORK_DIR}/build
      -DNS48_SOURCE_DIR=${SOURCE_DIR})
  file(STRINGS ${WORK_DIR}/build/CMakeCache.txt cache)
  foreach(entry "CMAKE_BUILD_TYPE:STRING=" "NS48_BUILD_TESTS:BOOL=OFF" "NS48_BUILD_BENCH:BOOL=OFF")
    list(FIND cache "${entry}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "the project as a subdirectory does not leave ${entry} in the cache")
    endif()
  endforeach()
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --target consumer)
run(${WORK_DIR}/build/consumer)
if(NOT last_output MATCHES "En = 1.538429352307")
  message(FATAL_ERROR "unexpected output: ${last_output}")
endif()
