# Tests that start private sound servers take two of the machine's cores
# (the server with its player, and the client) from one pool, so that only
# as many servers run at once as the machine holds: a starved PipeWire graph
# drops audio and fails a capture that was right. The pool holds only when
# ctest is handed the file, as scripts/test does.
# nproc counts the cores that the build may run on, which is fewer than the
# machine has when it runs restricted to some (taskset), as scripts/test
# then runs ctest; cmake's own count sees the whole machine.
execute_process(COMMAND nproc OUTPUT_VARIABLE cores OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE counted ERROR_QUIET)
if(NOT counted EQUAL 0 OR NOT cores MATCHES "^[0-9]+$")
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
endif()
if(cores LESS 2)
  set(cores 2)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/resources.json
  "{\"version\": {\"major\": 1, \"minor\": 0},\n"
  " \"local\": [{\"cores\": [{\"id\": \"machine\", \"slots\": ${cores}}]}]}\n")
set(soundServer RESOURCE_GROUPS cores:2)
