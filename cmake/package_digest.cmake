# cmake -DPACKAGE=<zip or empty> -DOUT=<header> -P package_digest.cmake
# Writes the header holding the SHA-256 of the device plugin's package the
# app ships; without a package the digest is empty and the app treats the
# included package as damaged. The header is touched only when it changed.
set(digest "")
if(PACKAGE AND EXISTS "${PACKAGE}")
  file(SHA256 "${PACKAGE}" digest)
endif()
set(text "// Made by the build from ${PACKAGE}.\n#pragma once\n#include <string_view>\nnamespace velmora::commands {\ninline constexpr std::string_view kVornPackageDigest = \"${digest}\";\n}\n")
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
