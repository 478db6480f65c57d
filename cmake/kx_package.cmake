# The Debian packages (`make package`, or cpack in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr), one per install component and split as
# Debian splits a library:
#   libkx-enc-pcm10    component "runtime": the shared library and its SONAME link
#   libkx-enc-pcm-dev  component "dev": header, development link, CMake package, pkg-config
#   kxpcm              component "tool": the tool, its man page and bash completion
# The version is the project's; the runtime package is named after the
# SONAME's major number. dpkg-shlibdeps works out the system dependencies.
set(KX_DEB_RUNTIME libkx-enc-pcm${PROJECT_VERSION_MAJOR})
set(KX_DEB_DEV libkx-enc-pcm-dev)
set(KX_DEB_TOOL kxpcm)
set(KX_DEB_MAINTAINER "kx_enc_pcm developers <kx-enc-pcm@example.org>"
  CACHE STRING "Maintainer field of the Debian packages")

set(KX_DEB_COMPONENTS runtime dev)
if(TARGET kxpcm)
  list(APPEND KX_DEB_COMPONENTS tool)
endif()

# Each package's copyright file and changelog (gzip -9n), in
# /usr/share/doc/PACKAGE. Installed only as part of a component, as CPack
# installs them: a plain `cmake --install` leaves them out.
string(TIMESTAMP KX_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
find_program(KX_GZIP gzip)
if(KX_GZIP)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    COMMAND ${KX_GZIP} -9nkf ${PROJECT_BINARY_DIR}/packaging/changelog
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
    VERBATIM)
  add_custom_target(kx_deb_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  foreach(component IN LISTS KX_DEB_COMPONENTS)
    string(TOUPPER ${component} c)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KX_DEB_${c}}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kx-enc-pcm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Empty: each package's description starts with its own synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_STRIP_FILES ON)
# The install code runs with the packages' prefix (/usr), DESTDIR pointing
# into the staging folder: the pkg-config file names /usr, not the staging.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL ${KX_DEB_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE kx-enc-pcm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# kxpcm's library is in this build, not yet in a package dpkg knows.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Descriptions: the synopsis, then the extended description, whose lines
# CPack indents; an empty line separates paragraphs.
set(KX_DEB_ABOUT
  "kx_enc_pcm packs interleaved PCM audio into the elementary-stream formats\n"
  "that disc authoring, broadcast and camera file formats carry: DVD LPCM,\n"
  "HDMV (Blu-ray) LPCM, Standard LPCM, SMPTE 302M, SMPTE 331M and SMPTE 382M,\n"
  "at 48 or 96 kHz and 16, 20 or 24 bits. It reports every frame with its\n"
  "size and a 27 MHz timestamp, judges settings against the rules of target\n"
  "video profiles and fills settings presets for them.\n"
  "\n")
string(CONCAT KX_DEB_ABOUT ${KX_DEB_ABOUT})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KX_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "PCM audio elementary-stream encoder library\n${KX_DEB_ABOUT}This package holds the shared library.")
# dpkg's ldconfig trigger updates the linker cache (CPack's postinst and
# postrm call ldconfig as well).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KX_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${KX_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "PCM audio elementary-stream encoder library - development files\n${KX_DEB_ABOUT}"
  "This package holds the documented C header, the CMake package\n"
  "(find_package(kx_enc_pcm)) and the pkg-config file (kx_enc_pcm).")
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION ${CPACK_DEBIAN_DEV_DESCRIPTION})

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${KX_DEB_TOOL})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION sound)
# The tool loads FFmpeg's libraries only for containers, so shlibdeps does
# not see them: their packages are named here.
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${KX_DEB_RUNTIME} (= ${PROJECT_VERSION})")
if(KXPCM_DEB_LOADED)
  string(APPEND CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS ", ${KXPCM_DEB_LOADED}")
endif()
set(CPACK_DEBIAN_TOOL_DESCRIPTION
  "PCM audio elementary-stream encoder - command-line tool\n${KX_DEB_ABOUT}"
  "This package holds kxpcm, which encodes audio files (WAV, BWF, RF64, W64,\n"
  "AIFF, CAF, FLAC, raw PCM) or a generated tone into any of the six formats,\n"
  "checks settings against profiles and lists the profiles.")
string(CONCAT CPACK_DEBIAN_TOOL_DESCRIPTION ${CPACK_DEBIAN_TOOL_DESCRIPTION})

include(CPack)
