# Installation of the library as a package: the public header, the shared
# library (libvellox.so with its SONAME links, or vellox.dll with its import
# library libvellox.dll.a), a CMake package configuration with the imported
# target vellox::vellox, and a pkg-config file. Nothing installed names the
# build tree or the install prefix: the CMake files locate themselves and the
# pkg-config file takes its prefix from where it lies, so an installed tree
# may be moved. All of it forms the install component "vellox", which
# `cmake --install <build> --component vellox` installs alone.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# In-tree users link the same name that users of the installed package do.
add_library(vellox::vellox ALIAS vellox)

set(vellox_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vellox)
set(vellox_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set_target_properties(vellox PROPERTIES
  PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/instrument/vellox.h
  EXPORT_NAME vellox)
install(TARGETS vellox EXPORT vellox-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vellox
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT vellox
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT vellox
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT vellox)
install(EXPORT vellox-targets
  NAMESPACE vellox::
  DESTINATION ${vellox_package_dir}
  COMPONENT vellox)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vellox-config.cmake.in
  ${PROJECT_BINARY_DIR}/package/vellox-config.cmake
  INSTALL_DESTINATION ${vellox_package_dir}
  NO_SET_AND_CHECK_MACRO NO_CHECK_REQUIRED_COMPONENTS_MACRO)
# The exports keep their meaning within a major version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/vellox-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/vellox-config.cmake
  ${PROJECT_BINARY_DIR}/package/vellox-config-version.cmake
  DESTINATION ${vellox_package_dir}
  COMPONENT vellox)

# pkg-config knows the folder of the file it reads as ${pcfiledir}; the
# prefix is that many levels up.
file(RELATIVE_PATH vellox_pkgconfig_to_prefix
  /prefix/${vellox_pkgconfig_dir} /prefix)
string(REGEX REPLACE "/$" "" vellox_pkgconfig_to_prefix "${vellox_pkgconfig_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vellox.pc.in
  ${PROJECT_BINARY_DIR}/package/vellox.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/vellox.pc
  DESTINATION ${vellox_pkgconfig_dir}
  COMPONENT vellox)
