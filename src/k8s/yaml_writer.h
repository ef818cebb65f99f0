// YAML text from a parsed yaml-cpp document, written so that every value reads back as it was read.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

#include "base/error.h"

namespace qvex::k8s {

// Writes node as block-style YAML in the layout kubectl gives its files: two-space indentation,
// sequence items at the indentation of their parent key, empty collections as {} and [].
//
// yaml-cpp's own emitter forgets how a scalar was written, so a quoted "123" or "true" would come
// back as a number or a boolean and kubectl would refuse the file. Here a scalar that was plain in
// the input stays plain (it resolves as it did), a scalar that was quoted or a block scalar is
// double-quoted (it stays a string), and an explicit tag is written out again. Comments and
// anchors are not kept: aliases come out as copies of what they named.
//
// Fails on what a kubeconfig never holds and this writer does not produce: a mapping key that is
// itself a mapping or a sequence.
base::Result<std::string> emitYAML(const YAML::Node& node);

}  // namespace qvex::k8s
