# cmake -DMANIFEST=<file> -DOUT=<header> -P manifest_digest.cmake
# Writes the header holding the SHA-256 of the included-packages manifest,
# touching it only when the digest changed.
file(SHA256 "${MANIFEST}" digest)
set(text "// Made by the build from ${MANIFEST}.\n#pragma once\n#include <string_view>\nnamespace velmora::catalog::bundled {\ninline constexpr std::string_view kBuiltInManifestDigest = \"${digest}\";\n}\n")
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
