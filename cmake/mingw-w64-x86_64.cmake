# Builds the Windows agent with mingw-w64 on Linux:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The programs are linked statically, so that they import only system DLLs
# (KERNEL32, msvcrt, ole32 and the like) and ship as single files. Tests run
# under wine64, the emulator named below.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)

# The posix flavour of the compiler, whose C++ runtime has std::thread.
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Else pkg-config would hand this build the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${triple}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Debian puts wine64 beside its libraries, outside PATH.
find_program(MICAGENT_WINE64 wine64 PATHS /usr/lib/wine /usr/lib64/wine)
if(MICAGENT_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MICAGENT_WINE64})
endif()
