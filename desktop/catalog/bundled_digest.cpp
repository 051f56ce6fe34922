// The built-in digest alone, so that the rest of the loader builds without
// the generated header.
#include "desktop/catalog/bundled_digest.h"
#include "desktop/catalog/bundled_manifest.h"

namespace velmora::catalog::bundled {

std::string_view built_in_manifest_digest() { return kBuiltInManifestDigest; }

}  // namespace velmora::catalog::bundled
