// Settings fixed when the binary is built (see the cache variables in CMakeLists.txt).
#pragma once

namespace qvex::build {

// Injected release version; empty in a development build.
extern const char* const kVersion;
// Host of the bucket the four module archives are downloaded from.
extern const char* const kModuleBucketHost;
// Registry path of the public container images, without a trailing slash.
extern const char* const kRegistryPath;
// The release manifest, a JSON document.
extern const char* const kManifestJSON;

}  // namespace qvex::build
