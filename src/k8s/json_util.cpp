// Walking and building the parts of API objects that the takeovers change.
#include "k8s/json_util.h"

#include <nlohmann/json.hpp>

namespace qvex::k8s::json {

// Returns a reference into parent, creating the member if it is missing. A value of another type,
// null included, is overwritten by an empty object, so this is for writing and not for probing.
Object& ObjectAt(Object& parent, const std::string& key) {
  if (!parent.is_object()) parent = Object::object();
  Object& member = parent[key];
  if (!member.is_object()) member = Object::object();
  return member;
}

// The array counterpart of ObjectAt: a missing member or one of another type becomes an empty
// array.
Object& ArrayAt(Object& parent, const std::string& key) {
  if (!parent.is_object()) parent = Object::object();
  Object& member = parent[key];
  if (!member.is_array()) member = Object::array();
  return member;
}

// Uses find, so reading never adds the key; a missing or non-string value gives an empty string.
std::string StringAt(const Object& object, const std::string& key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Builds the missing levels of spec.template.spec on the way, so even a lookup can change the
// workload.
Object& PodSpec(Object& workload) {
  return ObjectAt(ObjectAt(ObjectAt(workload, "spec"), "template"), "spec");
}

Object& RequiredNodeSelector(Object& workload) {
  Object& affinity = ObjectAt(PodSpec(workload), "affinity");
  return ObjectAt(ObjectAt(affinity, "nodeAffinity"),
                  "requiredDuringSchedulingIgnoredDuringExecution");
}

// Returns the first match as a pointer into the list, valid only until that list is changed or
// replaced, or null if there is none.
Object* FindNamed(Object& podSpec, const std::string& list, const std::string& name) {
  auto it = podSpec.find(list);
  if (it == podSpec.end() || !it->is_array()) return nullptr;
  for (Object& item : *it) {
    if (StringAt(item, "name") == name) return &item;
  }
  return nullptr;
}

// The key is looked up whole, so the dots and slash in app.kubernetes.io/version do not act as a
// path.
std::string Label(const Object& object, const std::string& key) {
  if (!object.is_object()) return "";
  auto m = object.find("metadata");
  if (m == object.end() || !m->is_object()) return "";
  auto labels = m->find("labels");
  if (labels == m->end() || !labels->is_object()) return "";
  auto v = labels->find(key);
  return v != labels->end() && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace qvex::k8s::json
