# Builds the agent for 64-bit ARM Linux (a Raspberry Pi 4 or 5, ARM laptops)
# with Debian's cross compiler and the arm64 libraries of its multiarch:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Tests run the programs under qemu-user, the emulator named below.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(triple aarch64-linux-gnu)
set(MICAGENT_EMULATOR_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
