# Run by CPack before it packs the staged files: writes SHA256SUMS beside
# them, one "<hash>  <path>" line per file, sorted, as sha256sum -c reads it;
# paths are relative to the archive's top directory.
set(top ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
file(REMOVE ${top}/SHA256SUMS)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${top} ${top}/*)
list(SORT files)
set(sums "")
foreach(file IN LISTS files)
  file(SHA256 ${top}/${file} hash)
  string(APPEND sums "${hash}  ${file}\n")
endforeach()
file(WRITE ${top}/SHA256SUMS "${sums}")
