# The suites again against the agents of a Linux build for another
# processor, each run under its qemu-user with / as the target's root, where
# Debian's multiarch puts that architecture's loader and libraries. A
# launcher per agent makes each one program for the suites, as Wine's do.
function(emulated_agents prefix agentPath emulator)
  find_program(QEMU_${prefix} ${emulator} REQUIRED)
  get_filename_component(bin ${agentPath} DIRECTORY)
  set(launchers ${CMAKE_BINARY_DIR}/${prefix})
  foreach(agent micagent micagent-testbed)
    launcher(${launchers} ${agent} "exec '${QEMU_${prefix}}' -L / '${bin}/${agent}'")
  endforeach()
  file(WRITE ${launchers}/under "${emulator}\n")
endfunction()

# arm64 runs every suite that Wine runs, and the real layer's whole suite.
if(MICAGENT_ARM64_AGENT)
  emulated_agents(arm64 ${MICAGENT_ARM64_AGENT} qemu-aarch64)
  foreach(suite entry_test ask_test talk_test)
    launched_test(arm64 ${suite})
  endforeach()
  # The random inputs and the flood keep every core busy, as natively.
  launched_test(arm64 fault_test SERIAL)
  launched_test(arm64 real_test SOUND SLOW *AtTheLimit)
endif()

# armhf only answers and takes one capture judged sample for sample, to
# keep CI's time: its code is the same as arm64's but for the word size.
if(MICAGENT_ARMHF_AGENT)
  emulated_agents(armhf ${MICAGENT_ARMHF_AGENT} qemu-arm)
  gtest_discover_tests(real_test DISCOVERY_TIMEOUT 60 TEST_PREFIX armhf.
    TEST_FILTER Kinds/RealServer.AllowAnswersYes/Pulseaudio:Kinds/RealServer.TalkStreamsThePlayedSignalExactly/Pulseaudio
    PROPERTIES TIMEOUT 300 ${soundServer}
               ENVIRONMENT MICAGENT_TEST_LAUNCHERS=${CMAKE_BINARY_DIR}/armhf)
endif()
