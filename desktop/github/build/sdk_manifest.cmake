# Writes sdk-manifest.json for the SDK folder SDK_DIR: every file with its
# SHA-256, keys in ascending byte order.
file(GLOB_RECURSE sdk_files RELATIVE ${SDK_DIR} ${SDK_DIR}/framework/* ${SDK_DIR}/tools/*)
list(SORT sdk_files)
set(entries "")
foreach(file ${sdk_files})
  file(SHA256 ${SDK_DIR}/${file} digest)
  if(entries)
    string(APPEND entries ",\n")
  endif()
  string(APPEND entries "    \"${file}\": \"${digest}\"")
endforeach()
file(WRITE ${OUTPUT} "{\n  \"format\": 1,\n  \"files\": {\n${entries}\n  }\n}\n")
