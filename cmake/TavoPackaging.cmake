# What `cmake --install` puts beside the tool, the module and the host
# library: the public headers, a CMake package (find_package(Tavo)) and a
# pkg-config file, both relocatable with the installation.
include(CMakePackageConfigHelpers)

install(FILES
  ${CMAKE_SOURCE_DIR}/include/dovral/dovral.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dovral)
install(FILES
  ${CMAKE_SOURCE_DIR}/include/tavo/tavo.h
  ${CMAKE_SOURCE_DIR}/include/tavo/format.h
  ${CMAKE_SOURCE_DIR}/include/tavo/client.hpp
  ${CMAKE_SOURCE_DIR}/include/tavo/tavo_db.h
  ${CMAKE_SOURCE_DIR}/include/tavo/feed.h
  ${CMAKE_SOURCE_DIR}/include/tavo/stored_limits.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavo)

set(TAVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tavo)
install(EXPORT TavoTargets NAMESPACE Tavo:: DESTINATION ${TAVO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TavoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/TavoConfig.cmake
  INSTALL_DESTINATION ${TAVO_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR TAVO_MODULE_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TavoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TavoConfig.cmake ${CMAKE_BINARY_DIR}/TavoConfigVersion.cmake
  DESTINATION ${TAVO_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so a relocated
# installation (cmake --install --prefix DIR) still describes itself.
file(RELATIVE_PATH TAVO_PC_TO_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" TAVO_PC_TO_PREFIX "${TAVO_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavo.pc.in ${CMAKE_BINARY_DIR}/tavo.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tavo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
