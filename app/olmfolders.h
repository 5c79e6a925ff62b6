// The utility window's operations that every window uses: where the user's
// data lives.
#pragma once

#include <stdexcept>
#include <string>

namespace olm {

// The profile folder cannot be found or used.
class EOlmProfile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user's profile folder: $HOME when it is an absolute path, otherwise
// the home folder of the password database. Raises EOlmProfile when neither
// gives an absolute path. Never cut to any length.
std::string basedirect();

// profile + "/OLMDATA/DATA"
std::string olmDataFolder(const std::string& profile);
std::string olmDownloadFolder(const std::string& profile);
std::string olmWorkFolder(const std::string& profile);

// Creates `path` with all missing parents; raises EOlmProfile with a clear
// message when that fails (a file in the way, no write access).
void olmForceFolder(const std::string& path);

}  // namespace olm
