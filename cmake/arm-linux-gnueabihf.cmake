# Builds the agent for 32-bit ARM Linux with hardware floating point (the
# 32-bit Raspberry Pi OS, older boards) with Debian's cross compiler and
# the armhf libraries of its multiarch:
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# Tests run the programs under qemu-user, the emulator named below.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(triple arm-linux-gnueabihf)
set(MICAGENT_EMULATOR_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
