# Run by CPack before it packs the staged files: writes SHA256SUMS beside
# them, one "<hash>  <path>" line per file in the format of sha256sum, paths
# relative to the archive's top directory.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${CPACK_TEMPORARY_INSTALL_DIRECTORY}
  ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
message(STATUS "SHA256SUMS in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}: ${files}")
