# The process suites and the real layer's suite again, against the Windows
# agents under wine64, when the Linux build is told where they are
# (MICAGENT_WINDOWS_AGENT, the path of micagent.exe with
# micagent-testbed.exe beside it). One Wine prefix
# serves the build folder; a fixture makes it once and starts its
# wineserver, with all output on the null device, before any case: a
# wineserver that a case's agent started would hold that case's pipes.
find_program(WINE64 wine64 PATHS /usr/lib/wine /usr/lib64/wine REQUIRED)
get_filename_component(wineDir ${WINE64} DIRECTORY)
find_program(WINESERVER wineserver HINTS ${wineDir} REQUIRED)
get_filename_component(windowsBin ${MICAGENT_WINDOWS_AGENT} DIRECTORY)
set(winePrefix ${CMAKE_BINARY_DIR}/wine-prefix)
set(wineLaunchers ${CMAKE_BINARY_DIR}/wine)

# A launcher per agent, so that the suites run an agent as one program, and
# Wine itself in the same prefix, for the registry's cases.
foreach(agent micagent micagent-testbed micagent-failing-new wine)
  set(program '${windowsBin}/${agent}.exe')
  if(agent STREQUAL wine)
    set(program "")
  endif()
  launcher(${wineLaunchers} ${agent}
           "WINEPREFIX='${winePrefix}' WINEDEBUG=-all exec '${WINE64}' ${program}")
endforeach()
file(WRITE ${wineLaunchers}/under "Wine\n")

add_test(NAME wine.start COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/wine-start
         ${WINE64} ${WINESERVER} ${winePrefix} ${windowsBin}/micagent-testbed.exe)
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine TIMEOUT 240)
# A server that ended by itself (once its last program had gone, as after an
# earlier repeat's stop) leaves nothing to stop, and -k then answers 1.
add_test(NAME wine.stop COMMAND env WINEPREFIX=${winePrefix} sh -c "\"$0\" -k || true"
         ${WINESERVER})
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine)

function(wine_test name)
  launched_test(wine ${name} ${ARGN} FIXTURE wine)
endfunction()

# The Windows layer when the server behind Wine's driver goes or hangs.
add_executable(wine_loss_test windows/loss_test.cpp)
target_link_libraries(wine_loss_test PRIVATE harness GTest::gtest GTest::gtest_main)
target_include_directories(wine_loss_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(wine_loss_test PRIVATE
  AGENT_TESTBED="$<TARGET_FILE:micagent-testbed>" AGENT_REAL="$<TARGET_FILE:micagent>")
launched_test(wine wine_loss_test SOUND FIXTURE wine)

# The Windows agent when memory runs out, with the operator new that fails
# where the test says (micagent-failing-new.exe, beside micagent.exe).
add_executable(wine_memory_test memory_test.cpp)
target_link_libraries(wine_memory_test PRIVATE harness GTest::gtest GTest::gtest_main)
target_compile_definitions(wine_memory_test PRIVATE
  AGENT_TESTBED="$<TARGET_FILE:micagent-testbed>" AGENT_REAL="$<TARGET_FILE:micagent>"
  AGENT_FAILING_NEW="${wineLaunchers}/micagent-failing-new")
launched_test(wine wine_memory_test SOUND FIXTURE wine)
