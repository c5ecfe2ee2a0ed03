# The hardening that distributions give their own packages, for the
# optimized builds that the packages are made from. Sanitized builds go
# without: the sanitizers replace the same library calls themselves.
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported()

# Level 3 checks sizes that are known only at run time; a compiler without
# it (GCC before 12) would quietly treat it as 2, so ask for what it has.
set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -Werror")
check_cxx_source_compiles([[
#include <cstdio>
#if __USE_FORTIFY_LEVEL < 3
#error level 3 is not supported
#endif
int main() { return 0; }
]] MICAGENT_FORTIFY_3)
unset(CMAKE_REQUIRED_FLAGS)
if(MICAGENT_FORTIFY_3)
  set(fortifyLevel 3)
else()
  set(fortifyLevel 2)
endif()

if(SANITIZE STREQUAL "")
  set(optimized "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  # Fortification needs the optimizer: a debug build would only be warned.
  add_compile_options("$<${optimized}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${fortifyLevel}>"
                      -fstack-protector-strong)
  if(WIN32)
    # PE has no relocations to make read-only; its equivalents are a
    # relocatable image at a random 64-bit base and no executable data.
    add_link_options(-fstack-protector-strong
                     "$<${optimized}:-Wl,--dynamicbase,--nxcompat,--high-entropy-va>")
    # The canary of our own (platform/windows/guard.cpp), seeded more cheaply
    # than libssp's, which the linker then leaves out. Every program built
    # after this has it.
    add_library(stack_guard OBJECT ${PROJECT_SOURCE_DIR}/platform/windows/guard.cpp)
    target_link_libraries(stack_guard PUBLIC advapi32)
    link_libraries(stack_guard)
  else()
    add_link_options(-Wl,-z,relro,-z,now)
  endif()
  # On 64-bit ARM, return addresses signed (PAC) and indirect branches to
  # marked targets only (BTI); processors without them run the same code.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    add_compile_options(-mbranch-protection=standard)
  endif()
endif()

# The compiler's and the C++ runtime's version strings, which every object
# carries in .comment, are of no use in a shipped program.
function(drop_comment_section target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
