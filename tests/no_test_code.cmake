# Fails when PROGRAM defines a symbol of the tests: their harness, their
# judgement of captures and its witness, or GoogleTest. The installed test
# microphone is built from a library of its own and carries none of them.
# Run as cmake -DNM=... -DPROGRAM=... -DPRESENT=... -P no_test_code.cmake;
# PRESENT is a symbol the program must define, so that a stripped program
# cannot pass for a clean one.
execute_process(COMMAND ${NM} -C --defined-only ${PROGRAM}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${PROGRAM}")
endif()
string(FIND "${symbols}" "${PRESENT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PROGRAM} defines no ${PRESENT}: its symbols cannot be checked")
endif()
string(REGEX MATCHALL "[^\n]*(harness::|sound::judge|sound::Judgement|sound::PrivateServer|testing::)[^\n]*"
       found "${symbols}")
if(found)
  list(LENGTH found count)
  list(JOIN found "\n" found)
  message(FATAL_ERROR "${PROGRAM} carries ${count} symbols of the tests:\n${found}")
endif()
