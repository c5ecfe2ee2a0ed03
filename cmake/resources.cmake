# Most tests wait (on holds, limits, a server's start) rather than compute,
# so scripts/test runs four of them per core at once, and what the rest
# need is drawn from two pools that resources.json sizes to the cores:
#   cpu       quarters of a core, four per core, halved in a sanitized
#             build, whose agents and harness compute several times more;
#   pipewire  PipeWire graphs, one per two cores: a graph must run every few
#             milliseconds, and one starved beside others (four at once on
#             two busy cores did) drops audio and fails a capture that was
#             right.
# A test that only waits takes nothing; a private pulseaudio server with its
# player, witness and client takes half a core (soundServer); a PipeWire
# graph a graph and a core and a half (pipewireGraph), and so does a test
# that keeps a core busy (memcheck, the 600 MB line), so that on two cores
# no two of them run at once, as they did when a take on PipeWire came back
# unlike its witness and the agent read the 600 MB line too slowly; a test
# that computes on every core all of them (allCores). The pools hold only when ctest is handed the file,
# as scripts/test does.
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
math(EXPR cpuSlots "4 * ${cores}")
if(NOT SANITIZE STREQUAL "")
  math(EXPR cpuSlots "2 * ${cores}")
endif()
math(EXPR graphSlots "${cores} / 2")
file(WRITE ${CMAKE_BINARY_DIR}/resources.json
  "{\"version\": {\"major\": 1, \"minor\": 0},\n"
  " \"local\": [{\"cpu\": [{\"id\": \"machine\", \"slots\": ${cpuSlots}}],\n"
  "             \"pipewire\": [{\"id\": \"graphs\", \"slots\": ${graphSlots}}]}]}\n")

# Quarters of a core, never more than the pool holds, so that a small
# machine still runs the test, alone.
function(quarters variable wanted)
  if(wanted GREATER cpuSlots)
    set(wanted ${cpuSlots})
  endif()
  set(${variable} ${wanted} PARENT_SCOPE)
endfunction()
quarters(graph 6)
math(EXPR graphBeyond "${graph} - 2")
set(halfCore cpu:2)
set(soundServer RESOURCE_GROUPS ${halfCore})
set(pipewireGraph RESOURCE_GROUPS "cpu:${graph},pipewire:1")
set(allCores RESOURCE_GROUPS cpu:${cpuSlots})
# What a case needs beyond its suite's soundServer (ctest adds the groups
# up): a graph, a busy core as a graph counts it, or a core in all.
set(graphBeyondServer RESOURCE_GROUPS "cpu:${graphBeyond},pipewire:1")
set(busyBeyondServer RESOURCE_GROUPS cpu:${graphBeyond})
set(coreBeyondServer RESOURCE_GROUPS ${halfCore})

# A property for the discovered cases of this folder's GoogleTest suites
# whose names match a pattern, given as triples: PATTERN PROPERTY VALUE.
# Discovery names the cases only when ctest reads the folder, so a file run
# then, after every suite's list, sets them. RESOURCE_GROUPS so set are
# added to the suite's (ctest keeps every group it is given); any other
# property replaces. The cases of a kind of server are named by it, as the
# suites' parameters are (Pulseaudio, Pipewire).
function(schedule_cases)
  set(rules "")
  while(ARGN)
    list(POP_FRONT ARGN pattern property value)
    string(APPEND rules "    if(name MATCHES [==[${pattern}]==])\n"
                        "      set_tests_properties(\"\${name}\" PROPERTIES ${property} [==[${value}]==])\n"
                        "    endif()\n")
  endwhile()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/schedule_cases.cmake)
  file(WRITE ${file}
    "# Made by the build (cmake/resources.cmake): cases scheduled by name.\n"
    "file(GLOB suites \"${CMAKE_CURRENT_BINARY_DIR}/*_tests.cmake\")\n"
    "foreach(suite IN LISTS suites)\n"
    "  file(STRINGS \"\${suite}\" added REGEX \"^add_test[(][[]=[[]\")\n"
    "  foreach(line IN LISTS added)\n"
    "    string(FIND \"\${line}\" \"]=]\" end)\n"
    "    math(EXPR length \"\${end} - 12\")\n"
    "    string(SUBSTRING \"\${line}\" 12 \${length} name)\n"
    "${rules}"
    "  endforeach()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
