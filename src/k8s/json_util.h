// Walking and building the parts of API objects that the takeovers change.
#pragma once

#include <string>

#include "k8s/rest.h"

namespace qvex::k8s::json {

// The member key of parent as an object, created empty when absent, null or of another type.
Object& ObjectAt(Object& parent, const std::string& key);
// The member key of parent as an array, created empty when absent, null or of another type.
Object& ArrayAt(Object& parent, const std::string& key);

// spec.template.spec of a DaemonSet or Deployment, created where missing.
Object& PodSpec(Object& workload);
// The pod template's affinity.nodeAffinity.requiredDuringSchedulingIgnoredDuringExecution,
// each level created empty where missing.
Object& RequiredNodeSelector(Object& workload);

// The first element of podSpec[list] whose name is name, or null.
Object* FindNamed(Object& podSpec, const std::string& list, const std::string& name);

// The member key of object when it is a string, else empty.
std::string StringAt(const Object& object, const std::string& key);

// The value of a metadata label, or empty.
std::string Label(const Object& object, const std::string& key);

}  // namespace qvex::k8s::json
