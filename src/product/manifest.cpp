// Decoding of the release manifest.
#include "product/manifest.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json.h"

namespace qvex::product {

namespace {

using nlohmann::json;

constexpr std::string_view kDecodeFailed = "failed to decode manifest content from reader";

// Copies a string member; absent or null leaves the field empty, any other type is an error.
base::Result<void> readString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return base::jsonTypeError(std::string("member \"") + key + "\" must be a string, not " +
                               it->type_name());
  }
  out = it->get<std::string>();
  return {};
}

base::Result<void> readMap(const json& obj, const char* key,
                           std::map<std::string, std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) {
    return base::jsonTypeError(std::string("member \"") + key + "\" must be an object, not " +
                               it->type_name());
  }
  for (const auto& [region, id] : it->items()) {
    if (!id.is_string()) {
      return base::jsonTypeError("snapshot ID of \"" + region + "\" must be a string, not " +
                                 id.type_name());
    }
    out[region] = id.get<std::string>();
  }
  return {};
}

base::Result<Manifest> decodeManifest(const json& doc) {
  if (!doc.is_object()) {
    return base::Error(std::string("cannot decode ") + doc.type_name() + " into a manifest");
  }
  Manifest m;
  if (auto r = readString(doc, "Q-VexRelease", m.Release); !r) return r.error();
  if (auto r = readString(doc, "pltVersion", m.PLTVersion); !r) return r.error();
  if (auto it = doc.find("Snapshots"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      return base::Error(std::string("member \"Snapshots\" must be an object, not ") +
                         it->type_name());
    }
    if (auto r = readMap(*it, "ubuntu", m.Snapshots.Ubuntu); !r) return r.error();
    if (auto r = readMap(*it, "k8s-129", m.Snapshots.K8s); !r) return r.error();
  }
  if (auto r = readString(doc, "NsurgeVersion", m.NsurgeVersion); !r) return r.error();
  if (auto r = readString(doc, "NsurgeVersionPrefix", m.NsurgeVersionPrefix); !r) return r.error();
  if (auto r = readString(doc, "ArbiterVersion", m.ArbiterVersion); !r) return r.error();
  return m;
}

}  // namespace

base::Result<Manifest> NewManifest(std::istream& r) {
  // Reads one value and stops: whatever follows the first value is not looked at.
  auto doc = base::readJSONValue(r);
  if (!doc) return base::embed(kDecodeFailed, doc.error());
  auto m = decodeManifest(*doc);
  if (!m) return base::embed(kDecodeFailed, m.error());
  return m;
}

}  // namespace qvex::product
