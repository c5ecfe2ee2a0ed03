# The protocol's constants and status words have one source, the table that
# both packages pack (parents/protocol.json). From it the build makes a
# header for the agent, the tools and the tests (protocol.h, namespace
# protocol), and sets PROTOCOL_<NAME> for the manual pages (burst becomes
# PROTOCOL_BURST, lapseMs PROTOCOL_LAPSE_MS).
set(PROTOCOL_TABLE ${PROJECT_SOURCE_DIR}/parents/protocol.json)
file(READ ${PROTOCOL_TABLE} protocol_table)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROTOCOL_TABLE})

# A C++ string literal of a word of the table.
function(protocol_literal text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(protocol_header "")
string(JSON count LENGTH "${protocol_table}" constants)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name MEMBER "${protocol_table}" constants ${i})
  string(JSON value GET "${protocol_table}" constants ${name})
  if(value MATCHES "^[0-9]+$")
    set(type int)
  elseif(value MATCHES "^[0-9]+\\.[0-9]+$")
    set(type double)
  else()
    message(FATAL_ERROR "protocol.json: the constant ${name} is not a number: ${value}")
  endif()
  string(APPEND protocol_header "inline constexpr ${type} ${name} = ${value};\n")
  string(REGEX REPLACE "([A-Z])" "_\\1" upper "${name}")
  string(TOUPPER "${upper}" upper)
  set(PROTOCOL_${upper} ${value})
endforeach()

# The words for each exit status, indexed by it; a status that a mode does
# not have is empty.
foreach(mode talk allow)
  set(list "")
  foreach(status 0 1 2 3)
    string(JSON words ERROR_VARIABLE missing GET "${protocol_table}" words ${mode} ${status})
    if(missing)
      set(words "")
    endif()
    protocol_literal("${words}" literal)
    list(APPEND list "${literal}")
  endforeach()
  list(JOIN list ",\n    " list)
  string(APPEND protocol_header
         "inline constexpr const char* ${mode}Words[] = {\n    ${list}};\n")
endforeach()
foreach(name noAnswer unknown killed)
  string(JSON words GET "${protocol_table}" words ${name})
  protocol_literal("${words}" literal)
  string(APPEND protocol_header "inline constexpr const char* ${name}Words = ${literal};\n")
endforeach()

file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/protocol/protocol.h
     CONTENT "// Made by the build from parents/protocol.json: edit that.\n#pragma once\n\nnamespace protocol {\n\n${protocol_header}\n} // namespace protocol\n")
add_library(protocol INTERFACE)
target_include_directories(protocol INTERFACE ${PROJECT_BINARY_DIR}/protocol)
