# The Debian package: `cpack -G DEB` in a build directory makes dovrel_VERSION_ARCH.deb of what
# `cmake --install` puts in place (programs, man pages, examples, editor grammar, launcher, icon,
# file type), installed under /usr, with stripped programs and the library dependencies that
# dpkg-shlibdeps finds in them. cmake/deb_layout.cmake then lays out what Debian's policy asks
# for beyond the install rules: compressed man pages, the changelog and the copyright file.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dovrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Dovrel developers")
set(CPACK_PACKAGE_CONTACT "Dovrel developers <dev@dovrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "text-to-music tool that renders scores as lo-fi songs")
set(CPACK_PACKAGE_DESCRIPTION
    "Dovrel turns a plain-text score language into a lo-fi mono recording:\n\
named tracks of notes, chords, rests, kick and snare, with per-track\n\
volume, low-pass and reverb, simple instrument models, tape-style\n\
artefacts and a six-band equalizer, saved as MP3, FLAC, Ogg or WAV.\n\
.\n\
This package holds the renderer and desktop window (dovrel), the\n\
companion dovrel-tool (lint, batch generation, stems, MIDI import and\n\
export, watch mode), their manual pages, the example scores and a\n\
TextMate grammar of the score language.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries from the programs themselves; `lame` is the encoder every MP3 goes through.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "lame")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Directories and files as Debian expects them, whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DOVREL_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog)
string(TIMESTAMP dovrel_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/data/debian/changelog.in ${CPACK_DOVREL_CHANGELOG} @ONLY)
set(CPACK_DOVREL_COPYRIGHT ${PROJECT_SOURCE_DIR}/data/debian/copyright)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_layout.cmake)
include(CPack)

# `cmake --build BUILD --target deb`: builds what the package holds (not the tests), then the
# package, in the build directory.
add_custom_target(deb
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Making the Debian package"
  USES_TERMINAL)
add_dependencies(deb dovrel dovrel-tool dovrel_man5)
if(DOVREL_BUILD_APP)
  add_dependencies(deb dovrel-open)
endif()
