/*
 * Finds the user's home folder, builds the data, download and work folder paths under it, and
 * creates folders on demand.
 */
#include "olmfolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace olm {

std::string basedirect() {
  const char* home = std::getenv("HOME");
  // Only an absolute HOME is used.
  if (home && home[0] == '/') return home;
  // HOME unset, empty or relative: ask the password database.
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  throw EOlmProfile("Cannot find your home folder: set HOME to an absolute path and start again.");
}

std::string olmDataFolder(const std::string& profile) { return profile + "/OLMDATA/DATA"; }
std::string olmDownloadFolder(const std::string& profile) { return profile + "/OLMDATA/DOWNLOAD"; }
std::string olmWorkFolder(const std::string& profile) { return profile + "/temp"; }

void olmForceFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The second check rejects a path that exists but is no folder. ec is then clear, hence the
  // fixed message.
  if (ec || !std::filesystem::is_directory(path, ec))
    throw EOlmProfile("Cannot create the folder \"" + path +
                      "\": " + (ec ? ec.message() : std::string("a file of that name is in the way")));
}

}  // namespace olm
