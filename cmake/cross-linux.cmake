# What the toolchain files of Linux on another processor share: Debian's
# cross compiler for the triple, the libraries of that architecture in the
# multiarch folders, and qemu-user to run what the build makes. Set
# CMAKE_SYSTEM_PROCESSOR, triple and MICAGENT_EMULATOR_NAME first.
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})
set(CMAKE_FIND_ROOT_PATH /usr/${triple} /usr/lib/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Else pkg-config would hand this build the host's libpulse.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${triple}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The loader and the libraries of the architecture are where multiarch puts
# them below /, which the emulator takes for the target's root.
find_program(MICAGENT_EMULATOR ${MICAGENT_EMULATOR_NAME})
if(MICAGENT_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MICAGENT_EMULATOR} -L /)
endif()
