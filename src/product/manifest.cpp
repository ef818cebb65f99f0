// Decoding of the release manifest.
#include "product/manifest.h"

#include <nlohmann/json.hpp>

namespace qvex::product {

namespace {

using nlohmann::json;

// Copies a string member; absent or null leaves the field empty, any other type is an error.
void readString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) {
    throw json::type_error::create(
        302, std::string("member \"") + key + "\" must be a string, not " + it->type_name(), &*it);
  }
  out = it->get<std::string>();
}

void readMap(const json& obj, const char* key, std::map<std::string, std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_object()) {
    throw json::type_error::create(
        302, std::string("member \"") + key + "\" must be an object, not " + it->type_name(), &*it);
  }
  for (const auto& [region, id] : it->items()) {
    if (!id.is_string()) {
      throw json::type_error::create(
          302, "snapshot ID of \"" + region + "\" must be a string, not " + id.type_name(), &id);
    }
    out[region] = id.get<std::string>();
  }
}

}  // namespace

base::Result<Manifest> NewManifest(std::istream& r) {
  try {
    // Reads one value and stops: whatever follows the first value is not looked at.
    json doc;
    r >> doc;
    if (!doc.is_object()) {
      return base::Error(
          std::string("failed to decode manifest content from reader: cannot decode ") +
          doc.type_name() + " into a manifest");
    }
    Manifest m;
    readString(doc, "Q-VexRelease", m.Release);
    readString(doc, "pltVersion", m.PLTVersion);
    if (auto it = doc.find("Snapshots"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) {
        return base::Error(std::string("failed to decode manifest content from reader: member "
                                       "\"Snapshots\" must be an object, not ") +
                           it->type_name());
      }
      readMap(*it, "ubuntu", m.Snapshots.Ubuntu);
      readMap(*it, "k8s-129", m.Snapshots.K8s);
    }
    readString(doc, "NsurgeVersion", m.NsurgeVersion);
    readString(doc, "NsurgeVersionPrefix", m.NsurgeVersionPrefix);
    readString(doc, "ArbiterVersion", m.ArbiterVersion);
    return m;
  } catch (const json::exception& e) {
    return base::Error(std::string("failed to decode manifest content from reader: ") + e.what());
  }
}

}  // namespace qvex::product
