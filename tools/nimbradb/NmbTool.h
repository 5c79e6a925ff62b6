// Sub-commands of the engine developers' command-line tool.
//
// Each command gets its arguments after the command word, prints its result
// on stdout and returns the process exit status (0 success, 1 failure, with
// the message on stderr; 2 for a usage error).
#pragma once

#include <string>
#include <vector>

using TNmbToolArgs = std::vector<std::string>;

int NmbToolCreate(const TNmbToolArgs& args);
int NmbToolInfo(const TNmbToolArgs& args);
int NmbToolCf(const TNmbToolArgs& args);
int NmbToolParse(const TNmbToolArgs& args);
int NmbToolEncode(const TNmbToolArgs& args);
int NmbToolDecode(const TNmbToolArgs& args);
int NmbToolInspect(const TNmbToolArgs& args);
