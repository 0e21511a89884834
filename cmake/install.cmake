# `cmake --install` places the library, its headers and a package config, so
# that an outside driver can write find_package(ns48) and link ns48::solver
# (or ns48::statistics alone),
# and the programs simulate, pairing and histogram.
include(CMakePackageConfigHelpers)

install(TARGETS solver statistics EXPORT ns48Targets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS simulate pairing histogram RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The public headers: solver/*.h. The library's internal headers live in
# solver/detail/, which no public header includes and nothing installs.
install(DIRECTORY solver/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ns48/solver
  FILES_MATCHING PATTERN "*.h" PATTERN "detail" EXCLUDE)
install(EXPORT ns48Targets NAMESPACE ns48::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ns48)

configure_package_config_file(cmake/ns48Config.cmake.in
  ${PROJECT_BINARY_DIR}/ns48Config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ns48)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ns48ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ns48Config.cmake
              ${PROJECT_BINARY_DIR}/ns48ConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ns48)
