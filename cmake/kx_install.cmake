# Install rules of the library, in the components the Debian packages split
# them into: "runtime" holds the shared library and its SONAME link, "dev"
# the header, the development link (libkx_enc_pcm.so), the CMake package and
# the pkg-config file. The internal static library, the object library and
# the stream reader (kx_pcm_read) are build-tree only and never installed.
include(CMakePackageConfigHelpers)

set(KX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kx_enc_pcm)

install(TARGETS kx_enc_pcm EXPORT kx_enc_pcm-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/kx_enc_pcm.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The CMake package: find_package(kx_enc_pcm 10.5 CONFIG) gives the imported
# target kx_enc_pcm::kx_enc_pcm. Any version of the same major version (the
# SONAME's number) at or above the one asked for is compatible.
install(EXPORT kx_enc_pcm-targets
  NAMESPACE kx_enc_pcm::
  FILE kx_enc_pcm-targets.cmake
  DESTINATION ${KX_CMAKE_PACKAGE_DIR}
  COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kx_enc_pcm-config.cmake.in
  ${PROJECT_BINARY_DIR}/kx_enc_pcm-config.cmake
  INSTALL_DESTINATION ${KX_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kx_enc_pcm-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/kx_enc_pcm-config.cmake
  ${PROJECT_BINARY_DIR}/kx_enc_pcm-config-version.cmake
  DESTINATION ${KX_CMAKE_PACKAGE_DIR}
  COMPONENT dev)

# The pkg-config file. Its prefix is the one the files are installed into,
# which `cmake --install --prefix` may choose after configuring: the
# template is completed here but for the prefix, and the prefix is filled
# in when installing.
set(KX_PC_PREFIX "@KX_INSTALL_PREFIX@")
function(kx_pc_dir var dir base)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${${base}}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
kx_pc_dir(KX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}" exec_prefix)
kx_pc_dir(KX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}" prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kx_enc_pcm.pc.in ${PROJECT_BINARY_DIR}/kx_enc_pcm.pc.install @ONLY)
install(CODE "
  set(KX_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/kx_enc_pcm.pc.install\" \"${PROJECT_BINARY_DIR}/kx_enc_pcm.pc\" @ONLY)
  " COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/kx_enc_pcm.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
