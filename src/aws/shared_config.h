// The AWS shared config and credentials files: their INI dialect and the profile set they define.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qvex::aws {

// One property of a section. Written as "key =" followed by indented "key = value" lines, it holds
// sub-properties instead of a value (the per-service blocks of a services section).
struct Property {
  std::string Value;
  std::map<std::string, std::string> SubProperties;  // lower-case key -> value

  bool operator==(const Property&) const = default;
};

// The properties of one section, keyed by lower-case name.
using Properties = std::map<std::string, Property>;

// One parsed file, or several merged: section name -> properties. A section name is the text
// between the brackets with its blanks normalised ("profile dev", "sso-session corp", "default").
struct IniDocument {
  std::map<std::string, Properties> Sections;
};

// Parses the INI dialect the AWS SDKs read. Errors name the line by its number ("line 7: ...")
// but never quote it: the line may hold a secret key.
//
// Some of what this reader takes the SDKs do not read alike (botocore reads the files with
// Python's configparser, the Go SDK with a reader of its own, and each has changed over the
// years): a byte-order mark, a comment after a value or a section header, quotes around a value
// and the escapes in it, ':' for '=', a key not in lower case, blanks inside the brackets of a
// header, lines before the first section, a key or section given
// twice, a line break that is a lone carriage return, \v or \f. With normalised, ParseIni adds
// one entry for each place where it read such a thing ("line 3: a comment after the value"),
// naming the line by its number only.
base::Result<IniDocument> ParseIni(std::string_view text,
                                   std::vector<std::string>* normalised = nullptr);

// The places where the file at path holds what ParseIni reads but an SDK may read otherwise
// (see ParseIni); empty for a file every reader takes alike, and for one that cannot be read or
// parsed (the program's own reading reports that).
std::vector<std::string> NormalisedInFile(const std::string& path);

// Merges src into dst: sections of the same name are joined, src's keys win.
void MergeIni(IniDocument& dst, const IniDocument& src);

// The profiles and the other named sections of a set of shared files, with the file naming rules
// applied: in the config file a profile is "[default]" or "[profile name]" (the prefixed default
// wins over the bare one) and other bare names are ignored; in the credentials file every section
// "[name]" is a profile and "[profile name]" is ignored. A profile's credentials-file keys override
// its config-file keys.
struct SharedConfig {
  std::map<std::string, Properties> Profiles;
  std::map<std::string, Properties> SSOSessions;  // "[sso-session name]"
  std::map<std::string, Properties> Services;     // "[services name]"

  const Properties* profile(std::string_view name) const;
  const Properties* ssoSession(std::string_view name) const;
  const Properties* services(std::string_view name) const;
};

// Applies the naming rules to the merged config files and the merged credentials files.
SharedConfig BuildSharedConfig(const IniDocument& config, const IniDocument& credentials);

// Reads and merges the files of one kind in the given order (later files add and override keys).
// Files that cannot be read are skipped, as the SDKs do; a malformed one is an error that names
// the file and the line.
base::Result<IniDocument> LoadIniFiles(const std::vector<std::string>& files);

// doc written in the dialect ParseIni reads: sections, "key = value" lines, sub-properties indented
// below their "key =", a value's further lines indented below its first. Values are written as they
// are stored (decoded), so one that began and ended with a quote, say, reads back differently.
std::string FormatIni(const IniDocument& doc);

// The files of one kind merged as LoadIniFiles merges them, written as one file of the same
// dialect, for a program that reads a single file (Terraform's SDK, given AWS_CONFIG_FILE). The
// text holds whatever secrets the files hold. A value that this dialect cannot write so that it
// reads back the same is an error naming its section and key, never its value.
base::Result<std::string> MergeIniFiles(const std::vector<std::string>& files);

// The value of key in props, or "" when it is absent.
std::string PropertyValue(const Properties& props, std::string_view key);

}  // namespace qvex::aws
