# The packages that application developers bundle the agent from: a .deb
# and a .tar.gz of what `cmake --install` installs (the programs and their
# manual pages), each with the licence. Build them from a release build
# with `cpack`.
set(MICAGENT_MAINTAINER "micagent developers <micagent@example.org>"
    CACHE STRING "The maintainer named in the .deb and its changelog")

set(CPACK_PACKAGE_NAME micagent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "microphone agent that streams 16 kHz PCM to a parent application over pipes")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${CMAKE_CURRENT_LIST_DIR}/debian/description)
set(CPACK_PACKAGE_CONTACT ${MICAGENT_MAINTAINER})
if(WIN32)
  # A Windows build makes a ZIP archive: bin/micagent.exe, README, LICENSE.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME micagent-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB TGZ)
endif()
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A build for another processor packs for that processor's Debian
# architecture, where CPack would take the machine's own, and names its
# .tar.gz with it, so that it does not take the x86-64 archive's name.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()
if(DEFINED CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(CPACK_SYSTEM_NAME Linux-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The dependencies are those of the shared libraries the programs use, as
# dpkg-shlibdeps finds them: libpulse0 (the agent), libsndfile1 and libsoxr0
# (micagent-testmic), and the C library beneath them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# micagent-testmic starts a private server of one of the two kinds.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pulseaudio, pulseaudio-utils")
# Where no sound server listens, the agent records from ALSA through
# micagent-alsa, which loads libasound at run time: without it the agent
# answers as it does with no server, so the library is recommended, not a
# dependency (dpkg-shlibdeps sees no link to it).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libasound2")

# A .deb says its licence in /usr/share/doc/micagent/copyright, in the
# machine-readable format, by its SPDX identifier (MIT) and with the text of
# LICENSE, indented as a field's continuation lines.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(STRIP "${licence}" licence)
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
set(MICAGENT_LICENSE_TEXT " ${licence}")
set(debianDoc ${PROJECT_BINARY_DIR}/debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${debianDoc}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${debianDoc}/changelog @ONLY)
add_custom_command(OUTPUT ${debianDoc}/changelog.gz
  COMMAND gzip -9 -n -c ${debianDoc}/changelog > ${debianDoc}/changelog.gz
  DEPENDS ${debianDoc}/changelog)
add_custom_target(debian-changelog ALL DEPENDS ${debianDoc}/changelog.gz)

# Each package takes what a plain install takes, and its own documents: the
# Debian ones for the .deb, the README and the licence at the top of the
# archive. A plain install takes neither.
install(FILES ${debianDoc}/copyright ${debianDoc}/changelog.gz
        DESTINATION share/doc/micagent COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides
        DESTINATION share/lintian/overrides RENAME micagent COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackGenerators.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "
if(CPACK_GENERATOR STREQUAL \"DEB\")
  set(CPACK_INSTALL_CMAKE_PROJECTS
      \"${PROJECT_BINARY_DIR};micagent;Unspecified;/;${PROJECT_BINARY_DIR};micagent;debian;/\")
else()
  set(CPACK_INSTALL_CMAKE_PROJECTS
      \"${PROJECT_BINARY_DIR};micagent;Unspecified;/;${PROJECT_BINARY_DIR};micagent;archive;/\")
endif()
")

include(CPack)
