// The module outputs: `terraform output -json`, decoded.
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>

#include "base/json.h"
#include "base/strings.h"
#include "terraform/outputs.h"
#include "terraform/runner.h"

namespace qvex::terraform {

namespace {

// A number as the reports print it: the fewest digits that read back as exactly v; in exponent
// form when the decimal exponent is below -4 or at least 6, with a sign and at least two exponent
// digits ("1e+06", "1.5e-05"), else plain ("123456", "0.0001").
std::string formatNumber(double v) {
  std::array<char, 64> buf{};
  auto sci = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string scientific(buf.data(), sci.ptr);
  std::size_t e = scientific.find('e');
  int exponent = e == std::string::npos ? 0 : std::stoi(scientific.substr(e + 1));
  if (exponent < -4 || exponent >= 6) return scientific;
  auto fixed = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), fixed.ptr);
}

std::string kindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Every number becomes a double, whatever its spelling: consumers test for one kind only.
void numbersToDoubles(nlohmann::json& v) {
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                               : static_cast<double>(v.get<std::int64_t>());
  } else if (v.is_structured()) {
    for (auto& child : v) numbersToDoubles(child);
  }
}

// The parser's message without its "[json.exception.parse_error.101] " tag and without the
// "last read" excerpt: the excerpt may be part of a sensitive value, and error messages reach the
// terminal and the run log.
std::string parseErrorText(std::string text) {
  if (!text.empty() && text.front() == '[') {
    if (auto close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  if (auto excerpt = text.find("; last read: '"); excerpt != std::string::npos) {
    auto end = text.rfind("'; expected ");
    if (end != std::string::npos && end > excerpt) {
      text.erase(excerpt, end + 1 - excerpt);
    } else {
      text.erase(excerpt);
    }
  }
  return text;
}

base::Result<OutputValue> decodeOutput(const std::string& name, const nlohmann::json& v) {
  OutputValue out;
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return base::Error("cannot unmarshal " + kindName(v) + " into output " + base::quote(name));
  }
  // Member names match regardless of case, the later of two spellings winning; other members
  // are ignored.
  for (const auto& [key, member] : v.items()) {
    if (base::EqualFold(key, "sensitive")) {
      if (member.is_null()) continue;
      if (!member.is_boolean()) {
        return base::Error("cannot unmarshal " + kindName(member) +
                           " into the bool field sensitive of output " + base::quote(name));
      }
      out.Sensitive = member.get<bool>();
    } else if (base::EqualFold(key, "type")) {
      out.Type = member;
      numbersToDoubles(out.Type);
    } else if (base::EqualFold(key, "value")) {
      out.Value = member;
      numbersToDoubles(out.Value);
    }
  }
  return out;
}

base::Result<Outputs> decodeOutputs(std::string_view data) {
  auto parsed = base::parseJSON(data);
  if (!parsed) return base::Error(parseErrorText(parsed.error().message()));
  const nlohmann::json& doc = *parsed;
  Outputs outputs;
  if (doc.is_null()) return outputs;
  if (!doc.is_object()) return base::Error("cannot unmarshal " + kindName(doc) + " into outputs");
  for (const auto& [name, v] : doc.items()) {
    auto value = decodeOutput(name, v);
    if (!value) return value.error();
    outputs[name] = std::move(*value);
  }
  return outputs;
}

}  // namespace

std::string formatValue(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return formatNumber(value.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ' ';
        out += formatValue(value[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : value.items()) {  // nlohmann::json keeps keys sorted
        if (!first) out += ' ';
        first = false;
        out += k + ":" + formatValue(v);
      }
      return out + "]";
    }
    default:
      return value.dump();
  }
}

base::Result<Outputs> formatOutputs(std::string_view data) {
  auto outputs = decodeOutputs(data);
  if (!outputs) return base::wrap("failed to unmarshal the data to outputs", outputs.error());
  return outputs;
}

base::Result<Outputs> Output(const base::Context& ctx, const Client& client,
                             const std::string& moduleDir) {
  const std::string& tf = client.tf;

  auto args = outputArgs(moduleDir);
  std::string line = commandLine(tf, args);
  base::SpawnOptions o = spawnOptions(client, std::move(args));
  // Only the JSON is wanted; Terraform's complaints are not shown, the exit status says enough.
  o.stderrMode = base::OutputMode::Discard;
  base::Partial<std::string> run = runBuffered(ctx, std::move(o));
  if (run.error) return base::wrap("failed to execute command " + base::quote(line), *run.error);
  auto outputs = formatOutputs(run.value);
  if (!outputs) return base::wrap("failed to format output", outputs.error());
  return outputs;
}

base::Result<Outputs> moduleOutputs(const base::Context& ctx, const Client& client,
                                    const std::string& moduleDir) {
  auto outputs = Output(ctx, client, moduleDir);
  if (!outputs) {
    return base::wrap(
        fmt::format("failed to fetch the Terraform module {}'s outputs", base::quote(moduleDir)),
        outputs.error());
  }
  return outputs;
}

const std::string* stringOutput(const Outputs& outputs, std::string_view name) {
  auto it = outputs.find(std::string(name));
  if (it == outputs.end() || !it->second.Value.is_string()) return nullptr;
  return it->second.Value.get_ptr<const std::string*>();
}

}  // namespace qvex::terraform
