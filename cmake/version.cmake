# The version and the commit that every program answers --version with and
# that simulate records in summary.json. The commit is read at every build
# (the header changes, and its users are rebuilt, only when it does), so a
# program never names a commit it was not built from; "-dirty" marks a build
# of a tree with changes not committed, "unknown" one outside a git checkout.
set(NS48_VERSION_DIR ${PROJECT_BINARY_DIR}/generated/version)
add_custom_target(ns48_commit
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${NS48_VERSION_DIR}/ns48_version.h
          -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/write_version.cmake
  BYPRODUCTS ${NS48_VERSION_DIR}/ns48_version.h
  VERBATIM)
add_library(ns48_version INTERFACE)
target_include_directories(ns48_version INTERFACE ${NS48_VERSION_DIR})
add_dependencies(ns48_version ns48_commit)
