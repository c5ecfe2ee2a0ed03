# The process suites again, against the Windows agents under wine64, when
# the Linux build is told where they are (MICAGENT_WINDOWS_AGENT, the path
# of micagent.exe with micagent-testbed.exe beside it). One Wine prefix
# serves the build folder; a fixture makes it once and starts its
# wineserver, with all output on the null device, before any case: a
# wineserver that a case's agent started would hold that case's pipes.
find_program(WINE64 wine64 PATHS /usr/lib/wine /usr/lib64/wine REQUIRED)
get_filename_component(wineDir ${WINE64} DIRECTORY)
find_program(WINESERVER wineserver HINTS ${wineDir} REQUIRED)
get_filename_component(windowsBin ${MICAGENT_WINDOWS_AGENT} DIRECTORY)
set(winePrefix ${CMAKE_BINARY_DIR}/wine-prefix)
set(wineLaunchers ${CMAKE_BINARY_DIR}/wine)

# A launcher per agent, so that the suites run an agent as one program.
foreach(agent micagent micagent-testbed)
  file(WRITE ${wineLaunchers}/${agent}
    "#!/bin/sh\n"
    "WINEPREFIX='${winePrefix}' WINEDEBUG=-all exec '${WINE64}' '${windowsBin}/${agent}.exe' \"$@\"\n")
  file(CHMOD ${wineLaunchers}/${agent} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

add_test(NAME wine.start COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/wine-start
         ${WINE64} ${WINESERVER} ${winePrefix} ${windowsBin}/micagent-testbed.exe)
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine TIMEOUT 240)
add_test(NAME wine.stop COMMAND env WINEPREFIX=${winePrefix} ${WINESERVER} -k)
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine)

set(wineEnvironment MICAGENT_TEST_WINDOWS=1 MICAGENT_TEST_TESTBED=${wineLaunchers}/micagent-testbed
                    MICAGENT_TEST_REAL=${wineLaunchers}/micagent)

# The suites named run again as wine.SUITE.CASE, but for the cases that
# EXCEPT names (a gtest filter).
function(wine_test name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "SERIAL" "EXCEPT" "")
  set(filter "")
  if(ARG_EXCEPT)
    set(filter TEST_FILTER -${ARG_EXCEPT})
  endif()
  # Wine's loader and server work for every agent that a case starts, as
  # a sound server does, so these cases take half a core each.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX wine. ${filter}
                       PROPERTIES TIMEOUT 300 RUN_SERIAL ${ARG_SERIAL} FIXTURES_REQUIRED wine
                       ENVIRONMENT "${wineEnvironment}" RESOURCE_GROUPS ${halfCore})
endfunction()

# The real Windows layer against a private server, and its streams. The
# registry's cases change the prefix that every case shares, so they run
# alone.
add_executable(windows_test windows_test.cpp)
target_link_libraries(windows_test PRIVATE harness GTest::gtest GTest::gtest_main)
target_compile_definitions(windows_test PRIVATE
  AGENT_TESTBED="${wineLaunchers}/micagent-testbed" AGENT_REAL="${wineLaunchers}/micagent"
  WINE64="${WINE64}" WINE_PREFIX="${winePrefix}")
gtest_discover_tests(windows_test DISCOVERY_TIMEOUT 60 TEST_PREFIX wine. TEST_FILTER -*Registry*
                     PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED wine ${soundServer})
gtest_discover_tests(windows_test DISCOVERY_TIMEOUT 60 TEST_PREFIX wine. TEST_FILTER *Registry*
                     PROPERTIES TIMEOUT 300 RUN_SERIAL ON FIXTURES_REQUIRED wine ${soundServer})
