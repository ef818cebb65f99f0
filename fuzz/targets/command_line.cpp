// The command line: the input's lines are the arguments, parsed against the real command tree.
#include <cstdint>
#include <string>
#include <vector>

#include "app/invocation.h"
#include "cli/cli.h"
#include "commands/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv;
  std::string arg;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      argv.push_back(std::move(arg));
      arg.clear();
    } else {
      arg += static_cast<char>(data[i]);
    }
  }
  if (!arg.empty()) argv.push_back(std::move(arg));
  qvex::app::Invocation inv;
  qvex::cli::Command root = qvex::commands::newRootCmd(inv).root;
  auto parsed = qvex::cli::Parse(root, argv);
  if (parsed && parsed->command) {
    (void)qvex::cli::CheckRequired(*parsed->command);
    (void)qvex::cli::Help(root, parsed->command);
  }
  return 0;
}
