# The packages that application developers bundle the agent from: a .deb
# and a .tar.gz of what `cmake --install` installs (the programs and their
# manual pages). Build them from a release build with `cpack`.
set(CPACK_PACKAGE_NAME micagent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "microphone agent that streams 16 kHz PCM to a parent application over pipes")
set(CPACK_PACKAGE_CONTACT "micagent developers <micagent@localhost>")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The dependencies are those of the shared libraries the programs use, as
# dpkg-shlibdeps finds them: libpulse0, and the C library beneath it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
