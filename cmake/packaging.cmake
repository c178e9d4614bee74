# A Debian package of the program and its manual page: cpack -G DEB in a build tree.
set(CPACK_PACKAGE_NAME corvanelle-audio-tap)
set(CPACK_PACKAGE_VENDOR "Corvanelle")
set(CPACK_PACKAGE_CONTACT "Corvanelle <support@corvanelle.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "list and capture application, loopback and input-device audio for CorvanellePRO")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The dependencies come from the shared libraries the program links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Listing and capture need a PipeWire server with a session manager, which the package
# does not require: without one the program still lists nothing and reports the gate. The
# guardian that gives a killed capture's streams back runs pw-link, of pipewire-bin.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pipewire, pipewire-bin, wireplumber")
# libpulse is opened at run time, for PulseAudio-only systems (which always have it), so
# the derived dependencies do not name it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpulse0")
# ICU's common library is opened at run time too, by the name of the version built with.
string(REGEX MATCH "^[0-9]+" CAT_ICU_MAJOR "${ICU_VERSION}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libicu${CAT_ICU_MAJOR}")
include(CPack)
