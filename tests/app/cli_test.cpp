/*
 * Checks how command lines become a chosen command, option values and positional arguments, and
 * then the help texts, the shell completion and the duration notation built on the same command
 * tree. The parsing cases go through parse(), which builds a new tree bound to a new invocation,
 * so no case sees values left by an earlier one. Parsing and the check for required options are
 * separate steps: cli::Parse succeeds on a line that lacks a required option, and
 * cli::CheckRequired then names it. Completion works from the tree and the typed words without a
 * parse, and the duration cases need no tree. Error messages are compared whole, so a change of
 * wording fails here.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include "app/invocation.h"
#include "commands/commands.h"

namespace qvex::app {
namespace {

using namespace std::chrono_literals;

// One parse: the invocation whose options the tree is bound to, the tree and the result.
struct Parsed {
  // Declared before the tree because the tree's options write into it; it has to live as long as
  // the tree is used.
  Invocation run;
  cli::Command root;
  // Starts as an error because the struct is created before there is anything to parse; parse()
  // replaces it.
  base::Result<cli::ParseResult> inv = base::Error("unset");
  const Options& o() const { return run.opts; }
};

// Each case parses against a freshly built tree bound to a fresh invocation.
std::unique_ptr<Parsed> parse(std::vector<std::string> argv) {
  // Kept on the heap so that the invocation stays at one address when the result is handed to the
  // test: the tree was bound to it there.
  auto p = std::make_unique<Parsed>();
  p->root = commands::newRootCmd(p->run).root;
  p->inv = cli::Parse(p->root, argv);
  return p;
}

// Five spellings give the same value: attached with =, as the next word, and the short form with a
// space, with nothing, or with =. In "-c=demo" the = is dropped and does not become part of the
// value. After a bare -- everything is positional, so the cluster stays empty in the last row.
TEST(CommandLine, ValueForms) {
  struct Case {
    std::vector<std::string> argv;
    std::string cluster;
    std::vector<std::string> positionals;
  };
  const Case cases[] = {
      {{"apply", "--cluster=demo"}, "demo", {}},
      {{"apply", "--cluster", "demo"}, "demo", {}},
      {{"apply", "-c", "demo"}, "demo", {}},
      {{"apply", "-cdemo"}, "demo", {}},
      {{"apply", "-c=demo"}, "demo", {}},
      {{"apply", "--cluster="}, "", {}},
      // A value that looks like an option is still the value of the option before it.
      {{"apply", "--cluster", "--x"}, "--x", {}},
      {{"apply", "extra", "--cluster", "demo", "more"}, "demo", {"extra", "more"}},
      {{"apply", "--", "--cluster", "demo"}, "", {"--cluster", "demo"}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.argv);
    // ASSERT, because reading the result of a failed parse below would be invalid. The second word
    // labels the row, so every row needs at least two.
    ASSERT_TRUE(p->inv) << c.argv[1] << ": " << p->inv.error().message();
    EXPECT_EQ(p->o().standalone.clusterName, c.cluster) << c.argv[1];
    EXPECT_EQ(p->inv->args, c.positionals) << c.argv[1];
    EXPECT_EQ(p->inv->command->name, "apply");
  }
  // An empty value counts as given for the required check.
  auto p = parse({"destroy", "--cluster="});
  ASSERT_TRUE(p->inv);
  // The required check asks whether the option was given and not whether its value is useful:
  // "--cluster=" satisfies it.
  EXPECT_TRUE(cli::CheckRequired(*p->inv->command));
}

// A boolean option never consumes the next word. In the first line "false" is left over as a
// positional argument while the bare option turns the setting on; switching it off takes the
// attached form, where 0 works like false.
TEST(CommandLine, BooleansTakeFalseOnlyAttached) {
  auto p = parse({"precheck", "--termination-protection", "false"});
  ASSERT_TRUE(p->inv);
  EXPECT_TRUE(p->o().mgmtServer.terminationProtection);
  EXPECT_EQ(p->inv->args, std::vector<std::string>{"false"});

  p = parse({"precheck", "--termination-protection=false", "--enable-balloon=0"});
  ASSERT_TRUE(p->inv);
  EXPECT_FALSE(p->o().mgmtServer.terminationProtection);
  EXPECT_FALSE(p->o().nsurge.nsurgeEnableBalloon);

  p = parse({"precheck", "--override-existing-params"});
  ASSERT_TRUE(p->inv);
  EXPECT_TRUE(p->o().tf.overrideExistingParams);

  // A value that is no boolean stops the parse instead of falling back to the default. The
  // expected text has the form of Go's strconv error.
  p = parse({"destroy", "--refresh=maybe"});
  ASSERT_FALSE(p->inv);
  EXPECT_EQ(p->inv.error().message(),
            "invalid argument \"maybe\" for \"--refresh\" flag: strconv.ParseBool: parsing "
            "\"maybe\": invalid syntax");
}

// One occurrence may hold several values split at commas, and a later occurrence appends: "a,b"
// and then "c" give a, b, c. The two occurrences stand on either side of the subcommand, which
// shows that global options are accepted in both places and add to one list.
TEST(CommandLine, ListsAccumulateAndDurationsUseGoNotation) {
  auto p = parse({"--aws-shared-config-files", "a,b", "version", "--aws-shared-config-files=c",
                  "--http-timeout", "1h30m", "--apply-timeout=90s"});
  ASSERT_TRUE(p->inv) << p->inv.error().message();
  EXPECT_EQ(p->inv->command->name, "version");
  EXPECT_EQ(p->o().global.awsSharedConfigFiles, (std::vector<std::string>{"a", "b", "c"}));
  // 1h30m is 90 minutes. The typed comparison holds whichever unit the option stores.
  EXPECT_EQ(p->o().global.httpTimeout, 90min);
  EXPECT_EQ(p->o().global.applyTimeout, 90s);

  // Defaults come back with a fresh tree.
  p = parse({"version"});
  EXPECT_TRUE(p->o().global.awsSharedConfigFiles.empty());
  EXPECT_EQ(p->o().global.httpTimeout, 2min);
  EXPECT_EQ(p->o().global.applyTimeout, 30min);

  // The number is read first and the unit after it, so the message can name both the unit and the
  // whole text.
  p = parse({"version", "--http-timeout", "5x"});
  ASSERT_FALSE(p->inv);
  EXPECT_EQ(p->inv.error().message(),
            "invalid argument \"5x\" for \"--http-timeout\" flag: time: unknown unit \"x\" in "
            "duration \"5x\"");
}

// The defaults are set when the tree is built, for the options of every command, and not just for
// those of the command being run. Code shared between commands can therefore read a setting such
// as the environment during destroy.
TEST(CommandLine, DefaultsOfOptionsACommandDoesNotCarry) {
  auto p = parse({"destroy", "--cluster", "x"});
  ASSERT_TRUE(p->inv);
  EXPECT_EQ(p->o().tf.environment, "k8s");
  EXPECT_TRUE(p->o().destroy.destroyRefresh);
  // The default is computed at run time, so it is compared with the invocation's own path and not
  // with a literal.
  EXPECT_EQ(p->o().global.kubeconfig, p->run.defaultKubeConfigPath);
  // Only the part from the last slash is compared: the image name and its tag, leaving out the
  // registry in front.
  EXPECT_EQ(p->o().k8s.csiImage.substr(p->o().k8s.csiImage.rfind('/')),
            "/aws-ebs-csi-driver:v1.37.0");
  EXPECT_EQ(p->o().k8s.cniImage.substr(p->o().k8s.cniImage.rfind('/')),
            "/aws-vpc-cni-driver:v1.19.0");
  EXPECT_EQ(p->o().k8s.cniInitImage.substr(p->o().k8s.cniInitImage.rfind('/')),
            "/aws-vpc-cni-init:v1.19.0");
}

// Each row is a line that the parser itself refuses. A missing value is reported with the name as
// typed, so "--cluster" and "-c" get different messages. An unknown option before the subcommand
// is refused as well, although the subcommand is valid.
TEST(CommandLine, Errors) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const Case cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"qvex-setup\""},
      {{"apply", "--bogus"}, "unknown flag: --bogus"},
      {{"apply", "-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"apply", "--cluster"}, "flag needs an argument: --cluster"},
      {{"apply", "-c"}, "flag needs an argument: 'c' in -c"},
      // version accepts only the global options.
      {{"version", "--cluster", "x"}, "unknown flag: --cluster"},
      // Options of other commands are unknown.
      {{"apply", "--region", "us-east-1"}, "unknown flag: --region"},
      {{"--bogus", "version"}, "unknown flag: --bogus"},
      {{"apply", "---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.argv);
    // The message labels the row here, since an argv such as {"bogus"} has no second word.
    ASSERT_FALSE(p->inv) << c.message;
    EXPECT_EQ(p->inv.error().message(), c.message);
  }
}

// Missing options are listed by long name in alphabetical order and joined in one message, so the
// operator sees them together. The fourth row shows that short spellings count: -c and -i satisfy
// cluster and ssh-private-key-file.
TEST(CommandLine, RequiredOptionsAreNamedSorted) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;  // empty: nothing missing
  };
  const Case cases[] = {
      {{"precheck", "--cluster", "x"}, "required flag(s) \"region\" not set"},
      {{"precheck"}, "required flag(s) \"cluster\", \"region\" not set"},
      {{"post-install"},
       "required flag(s) \"cluster\", \"ssh-private-key-file\", \"ssh-username\" not set"},
      {{"post-install", "-c", "x", "-i", "k", "--ssh-username", "u"}, ""},
      {{"destroy"}, "required flag(s) \"cluster\" not set"},
      {{"version"}, ""},
  };
  for (const auto& c : cases) {
    auto p = parse(c.argv);
    // The parse has to succeed even where options are missing; the gap shows up in CheckRequired
    // alone.
    ASSERT_TRUE(p->inv);
    auto r = cli::CheckRequired(*p->inv->command);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.argv[0];
    } else {
      ASSERT_FALSE(r) << c.argv[0];
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// The ways to ask for help are all successful parses. The request is recognised by the help flag
// or by the absence of a command, which covers the empty command line.
TEST(CommandLine, HelpRequests) {
  for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"-h"}, {"--help"}, {"precheck", "-h"}, {"help", "precheck"}}) {
    auto p = parse(argv);
    ASSERT_TRUE(p->inv);
    EXPECT_TRUE(p->inv->help || p->inv->command == nullptr);
  }
  auto p = parse({"help", "precheck"});
  ASSERT_EQ(p->inv->command->name, "precheck");
  std::string help = cli::Help(p->root, p->inv->command);
  // The leading spaces and the type word are part of the text looked for, so this also pins the
  // layout of an option's line.
  EXPECT_NE(help.find("  -c, --cluster string"), std::string::npos) << help;
  EXPECT_NE(help.find("(default true)"), std::string::npos);
  EXPECT_NE(help.find("--environment string"), std::string::npos);
  EXPECT_NE(help.find("(default \"k8s\")"), std::string::npos);
  EXPECT_NE(help.find("--http-timeout duration"), std::string::npos);
  // Durations are shown in their full formatted form: two minutes reads 2m0s and not 2m.
  EXPECT_NE(help.find("(default 2m0s)"), std::string::npos);
  std::string rootHelp = cli::Help(p->root, nullptr);
  // Subcommands are listed alphabetically.
  EXPECT_LT(rootHelp.find("  apply "), rootHelp.find("  apply-iam "));
  // The space after each name keeps "  apply " from matching the line of apply-iam.
  EXPECT_LT(rootHelp.find("  apply-iam "), rootHelp.find("  create-standalone "));
  EXPECT_LT(rootHelp.find("  update-kubeconfig "), rootHelp.find("  version "));
}

// The last word is the one being completed, possibly empty, and the words before it give its
// context: a command's name, an option's name or the value of an option. For paths there are no
// candidates; the result tells the shell to complete files or directories itself.
TEST(Completion, CandidatesForTheLastWord) {
  using Shell = cli::Completions::Shell;
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want;  // exactly these, in this order; {"..."} first: a subset
    Shell shell = Shell::Nothing;
  };
  const Case cases[] = {
      {{"pre"}, {"precheck"}},
      {{"help", "up"}, {"update-kubeconfig"}},
      // A global option's value before the subcommand is no subcommand.
      {{"--aws-profile", "apply", "ap"}, {"apply", "apply-iam"}},
      {{"bogus", ""}, {}},
      {{"precheck", "--reg"}, {"--region"}},
      {{"precheck", "--n"}, {"--nfs-dns-name", "--nfs-security-group-id"}},
      {{"precheck", "-"}, {"...", "-c", "--cluster", "-h", "--help"}},
      // Given options are not offered again, lists are; -cname and --x=y count as given.
      {{"precheck", "-cdemo", "--clu"}, {}},
      {{"precheck", "--cluster=demo", "--aws-shared-config-files", "a", "--aws-shared-c"},
       {"--aws-shared-config-files", "--aws-shared-credential-files"}},
      {{"precheck", "--environment", ""}, {"k8s"}},
      {{"precheck", "--environment=k"}, {"--environment=k8s"}},
      {{"precheck", "--environment=x"}, {}},
      {{"precheck", "--kubeconfig", "/tm"}, {}, Shell::Files},
      {{"post-install", "-i", ""}, {}, Shell::Files},
      {{"precheck", "--module-src-dir=/x"}, {}, Shell::Directories},
      {{"precheck", "--region", ""}, {}},
      {{"completion", ""}, {"bash", "zsh", "fish"}},
      {{"completion", "bash", ""}, {}},
      // A command without positional arguments offers its options on an empty word.
      {{"version", ""},
       {"--apply-timeout", "--aws-profile", "--aws-shared-config-files",
        "--aws-shared-credential-files", "--http-timeout", "--kubeconfig", "--state-store",
        "--help"}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& w : c.words) trace += "[" + w + "]";
    SCOPED_TRACE(trace);
    Invocation inv;
    cli::Command root = commands::newRootCmd(inv).root;
    cli::Completions got = cli::Complete(root, c.words);
    std::vector<std::string> values;
    for (const auto& cand : got.candidates) values.push_back(cand.value);
    // Exact lists are compared in order, so they pin the sorting too. The marker relaxes this for
    // rows where naming every option would break whenever one is added.
    if (!c.want.empty() && c.want[0] == "...") {
      for (std::size_t i = 1; i < c.want.size(); ++i) {
        EXPECT_NE(std::find(values.begin(), values.end(), c.want[i]), values.end()) << c.want[i];
      }
    } else {
      EXPECT_EQ(values, c.want);
    }
    EXPECT_EQ(got.shell, c.shell);
  }
  // Hidden commands are neither offered nor listed in help; options carry their help's first
  // sentence, subcommands their short help.
  Invocation inv;
  cli::Command root = commands::newRootCmd(inv).root;
  auto all = cli::Complete(root, {""});
  for (const auto& cand : all.candidates) EXPECT_FALSE(cand.value.starts_with("__"));
  EXPECT_EQ(cli::Help(root, nullptr).find("__"), std::string::npos);
  // A fully typed option is still offered as its own single candidate, which gives a way to read
  // one description.
  auto region = cli::Complete(root, {"precheck", "--region"});
  ASSERT_EQ(region.candidates.size(), 1u);
  EXPECT_EQ(region.candidates[0].description,
            "Region the Management Server instance will be deployed in.");
  auto ami = cli::Complete(root, {"precheck", "--mgmt-server-ami"});
  ASSERT_EQ(ami.candidates.size(), 1u);
  EXPECT_EQ(ami.candidates[0].description,
            "By default, qvex-setup auto-detects the latest Management Server AMI in the region.");
}

// Parsing accepts several spellings of one duration and formatting gives back one canonical form:
// "90s" becomes "1m30s" and ".5m" becomes "30s". Below a second the unit shrinks, as in "300ms";
// the escaped bytes in the expected text are the micro sign in UTF-8.
TEST(Duration, ParseAndFormatLikeGo) {
  struct Case {
    std::string text;
    cli::Duration value;
    std::string formatted;
  };
  const Case cases[] = {
      {"90s", 90s, "1m30s"},    {"1h30m", 90min, "1h30m0s"},
      {"2m0s", 2min, "2m0s"},   {"30m", 30min, "30m0s"},
      {"1.5s", 1500ms, "1.5s"}, {"300ms", 300ms, "300ms"},
      {"0", 0s, "0s"},          {"-2m", -2min, "-2m0s"},
      {"1h", 1h, "1h0m0s"},     {"2us", 2us, "2\xC2\xB5s"},
      {".5m", 30s, "30s"},      {"1m1.25s", 61250ms, "1m1.25s"},
  };
  for (const auto& c : cases) {
    auto d = cli::ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.value) << c.text;
    EXPECT_EQ(cli::FormatDuration(*d), c.formatted) << c.text;
  }
  // A bare number needs a unit, except for the "0" accepted above. In "1..5s" the number ends
  // after "1.", and as the second dot cannot begin a unit, the unit counts as missing.
  const std::pair<std::string, std::string> bad[] = {
      {"", "time: invalid duration \"\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"h", "time: invalid duration \"h\""},
      {"1..5s", "time: missing unit in duration \"1..5s\""},
  };
  for (const auto& [text, message] : bad) {
    auto d = cli::ParseDuration(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().message(), message);
  }
}

}  // namespace
}  // namespace qvex::app
