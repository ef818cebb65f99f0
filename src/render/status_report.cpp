// The status report.
#include "render/status_report.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "render/icons.h"
#include "render/lines.h"

namespace qvex::render {

namespace {

// Renders one status model as text for a terminal and as JSON for programs, returning strings and
// writing nothing itself. Both forms share the archive verdict, which is empty when no archive is
// named and otherwise depends on an exact match with this build's archive. The text renderer
// compares that verdict with the literal "up to date", so its wording also steers icons and
// branches. Text output makes control characters visible in values such as problems and outputs,
// while JSON keeps the values and leaves escaping to the library. The text stops early where
// something is missing; the JSON keeps its keys and uses null or empty lists.
std::string archiveVerdict(const ModuleStatus& m) {
  if (m.Archive.empty()) return {};
  return m.Archive == m.BuildArchive ? "up to date" : "from another build";
}

std::string addresses(const std::vector<StatusChange>& changes) {
  std::string out;
  for (const StatusChange& c : changes) {
    // The separator is empty for the first entry only, so two changes read "a.x update, b.y
    // delete".
    out += (out.empty() ? "" : ", ") + base::VisibleControls(c.Address) + " " + c.Action;
  }
  return out;
}

// The text, or null when it is empty.
nlohmann::ordered_json textOrNull(const std::string& text) {
  // A default-constructed value is null, which lets a reader tell "nothing to say" from a text.
  return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}

nlohmann::ordered_json changesJSON(const std::vector<StatusChange>& changes) {
  // An explicit array keeps "no changes" as [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const StatusChange& c : changes) {
    list.push_back({{"address", c.Address}, {"action", c.Action}});
  }
  return list;
}

// Writes one item, then the affinity details. A missing daemon set ends after its item, since it
// has neither pods nor terms to show.
void daemonSetLines(LineWriter& w, const char* role, const WiringDaemonSet& ds) {
  if (!ds.Present) {
    w.Item(kWarningIcon, fmt::format("{} {}/{}: missing", role, ds.Namespace, ds.Name));
    return;
  }
  // The icon depends on the affinity terms alone: a set with "3/3" pods but no term still gets the
  // warning icon.
  w.Item(ds.Split.empty() ? kWarningIcon : kOKIcon,
         fmt::format("{} {}/{}: {} pods ready", role, ds.Namespace, ds.Name, ds.ReadyPods));
  if (ds.Split.empty()) w.Detail("Q-Vex node affinity: none");
  for (const std::string& term : ds.Split) w.Detail("Q-Vex node affinity: " + term);
}

void wiringLines(LineWriter& w, const WiringStatus& p) {
  w.Heading("Cluster wiring");
  // When nothing could be read the section ends here, so unread roles and daemon sets are not
  // reported as missing.
  if (!p.Read) {
    w.Item(kWarningIcon, "not readable: " + base::VisibleControls(p.Problem));
    return;
  }
  // A partial read is different: the problem is shown and whatever was read still follows.
  if (!p.Problem.empty()) {
    w.Item(kWarningIcon, "not all read: " + base::VisibleControls(p.Problem));
  }
  w.Label("Authentication mode: " + p.AuthenticationMode);
  // Chosen once for the cluster and used for each role, so an unmapped role reads "<ARN>: access
  // entry missing" or "<ARN>: aws-auth mapping missing".
  const char* how = p.AccessEntries ? "access entry" : "aws-auth mapping";
  if (p.Roles.empty()) w.Item(kWarningIcon, "No Q-Vex IAM roles found");
  for (const WiringRole& r : p.Roles) {
    w.Item(
        r.Mapped ? kOKIcon : kWarningIcon,
        fmt::format("{}: {}", r.ARN, r.Mapped ? std::string(how) : std::string(how) + " missing"));
  }
  daemonSetLines(w, "CNI", p.CNI);
  daemonSetLines(w, "CSI", p.CSI);
  if (!p.AutoscalerPresent) {
    w.Item(kWarningIcon, "Autoscaler qkarpenter-crv: missing");
  } else {
    // Present but not ready still warns, and the pod count is shown either way.
    w.Item(p.AutoscalerReady ? kOKIcon : kWarningIcon,
           fmt::format("Autoscaler qkarpenter-crv: {} ({} pods ready)",
                       p.AutoscalerReady ? "ready" : "not ready", p.AutoscalerReadyPods));
  }
}

nlohmann::ordered_json daemonSetJSON(const WiringDaemonSet& ds) {
  return {{"name", ds.Name},
          {"namespace", ds.Namespace},
          {"present", ds.Present},
          {"split", ds.Split},
          {"ready_pods", textOrNull(ds.ReadyPods)}};
}

// Has no early exit, unlike the text: the keys are written even when "read" is false, so the other
// values mean something only after checking that flag.
nlohmann::ordered_json wiringJSON(const WiringStatus& p) {
  nlohmann::ordered_json roles = nlohmann::ordered_json::array();
  for (const WiringRole& r : p.Roles) roles.push_back({{"arn", r.ARN}, {"mapped", r.Mapped}});
  return {{"read", p.Read},
          {"problem", textOrNull(p.Problem)},
          {"authentication_mode", textOrNull(p.AuthenticationMode)},
          {"roles", std::move(roles)},
          {"cni", daemonSetJSON(p.CNI)},
          {"csi", daemonSetJSON(p.CSI)},
          {"autoscaler",
           {{"present", p.AutoscalerPresent},
            {"ready", p.AutoscalerReady},
            {"ready_pods", textOrNull(p.AutoscalerReadyPods)}}},
          {"degraded", wiringDegraded(p)}};
}

}  // namespace

// True in exactly the cases where wiringLines writes a warning icon, so a new check there belongs
// here too. Pod counts play no part: a daemon set with "0/3" ready and an affinity term does not
// degrade the wiring by itself.
bool wiringDegraded(const WiringStatus& w) {
  // The empty role list needs its own test, because the loop below would find nothing unmapped in
  // it.
  if (!w.Read || !w.Problem.empty() || w.Roles.empty()) return true;
  for (const WiringRole& r : w.Roles) {
    if (!r.Mapped) return true;
  }
  // Pointers avoid copying both daemon sets into the braced list.
  for (const WiringDaemonSet* ds : {&w.CNI, &w.CSI}) {
    if (!ds->Present || ds->Split.empty()) return true;
  }
  return !w.AutoscalerPresent || !w.AutoscalerReady;
}

std::string renderStatus(const StatusParams& p) {
  LineWriter w;
  w.Heading("Installation");
  w.Label("Account: " + p.Account);
  w.Label("Region: " + p.Region);
  w.Label("Cluster: " + p.Cluster);
  w.Label(std::string("Flow: ") + (p.Standalone ? "standalone stack" : "existing cluster"));
  w.Heading("Modules");
  for (const ModuleStatus& m : p.Modules) {
    if (!m.Present) {
      w.Item(kWarningIcon, m.Name + ": not present");
      // A module that is not present has no directory, archive or output lines.
      continue;
    }
    const std::string verdict = archiveVerdict(m);
    if (!m.Problem.empty()) {
      w.Item(kWarningIcon, m.Name + ": cannot be read: " + base::VisibleControls(m.Problem));
    } else {
      // The OK icon needs both a non-empty state and a matching archive: 12 resources from another
      // build warn, and so do 0 resources from this one. The plural follows the count, giving "1
      // resource" but "0 resources".
      w.Item(m.Resources > 0 && verdict == "up to date" ? kOKIcon : kWarningIcon,
             fmt::format("{}: {} resource{} in its state", m.Name, m.Resources,
                         m.Resources == 1 ? "" : "s"));
    }
    // Reached for unreadable modules too, so their directory and archive are still shown.
    w.Detail("Directory: " + m.Directory);
    if (verdict.empty()) {
      w.Detail("Module archive: none named in its main.tf");
    } else if (verdict == "up to date") {
      w.Detail("Module archive: " + m.Archive + ", up to date");
    } else {
      // This name differs from the build's own, so its control characters are made visible; in the
      // branch above it equals BuildArchive.
      w.Detail(fmt::format("Module archive: {}, from another build (this build installs {})",
                           base::VisibleControls(m.Archive), m.BuildArchive));
    }
    for (const StatusOutput& o : m.Outputs) {
      // A sensitive output keeps its name in the report, but its value is not printed.
      w.Detail(o.Name + ": " + (o.Sensitive ? "(sensitive)" : base::VisibleControls(o.Value)));
    }
  }
  w.Heading("Drift");
  // Tells "no module was checked" from "checked and in sync"; it is set before the in-sync
  // shortcut so that such a module counts.
  bool any = false;
  for (const ModuleStatus& m : p.Modules) {
    if (!m.DriftChecked) continue;
    any = true;
    if (m.Drifted.empty() && m.Pending.empty()) {
      w.Item(kOKIcon, m.Name + ": in sync");
      continue;
    }
    // Drift and pending changes are tested separately, so one module can get two lines.
    if (!m.Drifted.empty()) {
      w.Item(kWarningIcon,
             fmt::format("{}: drifted: {} resource{} changed outside Terraform ({})", m.Name,
                         m.Drifted.size(), m.Drifted.size() == 1 ? "" : "s", addresses(m.Drifted)));
    }
    if (!m.Pending.empty()) {
      // Gives the count alone; the addresses of pending changes appear in the JSON form.
      w.Item(kWarningIcon,
             fmt::format("{}: changes pending: {} (run plan)", m.Name, m.Pending.size()));
    }
  }
  if (!any) w.Label("Not checked");
  wiringLines(w, p.Wiring);
  return w.str();
}

std::string renderStatusJSON(const StatusParams& p) {
  nlohmann::ordered_json modules = nlohmann::ordered_json::array();
  for (const ModuleStatus& m : p.Modules) {
    nlohmann::ordered_json outputs = nlohmann::ordered_json::object();
    for (const StatusOutput& o : m.Outputs) {
      // Outputs are keyed by name, so a repeated name would keep the last one. A sensitive value
      // is written as null, with the flag beside it to explain why.
      outputs[o.Name] = {
          {"sensitive", o.Sensitive},
          {"value", o.Sensitive ? nlohmann::ordered_json() : nlohmann::ordered_json(o.Value)}};
    }
    const std::string verdict = archiveVerdict(m);
    // Stays null for an unchecked module; a checked module without changes gets two empty lists
    // instead.
    nlohmann::ordered_json drift;
    if (m.DriftChecked) {
      drift = {{"drifted", changesJSON(m.Drifted)}, {"pending", changesJSON(m.Pending)}};
    }
    // Modules that are not present are listed as well, with "present" false, so the array has one
    // element per module in the model.
    modules.push_back({{"name", m.Name},
                       {"directory", m.Directory},
                       {"present", m.Present},
                       {"resources", m.Resources},
                       {"archive", textOrNull(m.Archive)},
                       {"build_archive", m.BuildArchive},
                       {"archive_status", textOrNull(verdict)},
                       {"outputs", std::move(outputs)},
                       {"problem", textOrNull(m.Problem)},
                       {"drift", std::move(drift)}});
  }
  nlohmann::ordered_json doc = {
      {"installation", {{"account", p.Account}, {"region", p.Region}, {"cluster", p.Cluster}}},
      {"flow", p.Standalone ? "standalone" : "existing"},
      {"modules", std::move(modules)},
      {"wiring", wiringJSON(p.Wiring)},
      {"exit_status", p.ExitStatus}};
  // The replace handler substitutes invalid UTF-8; the library's default would throw and lose the
  // whole document.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace qvex::render
