// A list archive opened for import: checked whole, its three members found
// by their base names, and extracted into a private working folder that is
// removed again when the archive object goes.
#pragma once

#include <string>

namespace olm {

// Limits that keep a hostile archive from filling the disk.
inline constexpr int kOlmMaxMembers = 16;
inline constexpr long long kOlmMaxMemberSize = 256LL * 1024 * 1024;
inline constexpr long long kOlmMaxRatio = 200;

// The three members of a list, each named by its base name in the archive.
enum TOlmMemberKind { omkHeader, omkCompetitors, omkPoints, omkCount };

class TOlmArchive {
 public:
  // Opens and checks `path` and extracts the members it needs into a new
  // private sub-folder (mode 0700) of `workfolder`. Raises EOlmImport, with
  // nothing left behind, when the file is no zip archive, holds a member
  // with an absolute name or "..", more than kOlmMaxMembers members, a
  // member over the size or compression limits, two members of one kind,
  // members of different sectors or of no sector, or lacks the
  // competitors, the points or (unless `base`) the header member.
  TOlmArchive(const std::string& path, const std::string& workfolder, bool base);
  ~TOlmArchive();
  TOlmArchive(const TOlmArchive&) = delete;
  TOlmArchive& operator=(const TOlmArchive&) = delete;

  // The sector code the member names start with ("AL").
  const std::string& sector() const { return sector_; }
  // Whether the archive holds a member of the kind.
  bool has(TOlmMemberKind kind) const { return !names_[kind].empty(); }
  // The member's name in the archive.
  const std::string& name(TOlmMemberKind kind) const { return names_[kind]; }
  // The extracted member's bytes.
  std::string read(TOlmMemberKind kind) const;
  // The private folder the members were extracted into.
  const std::string& folder() const { return folder_; }

 private:
  void removefolder();

  std::string path_;
  std::string sector_;
  std::string names_[omkCount];
  std::string files_[omkCount];
  std::string folder_;
};

// Whether the file name (not its folder) marks a base list: "BASE" followed
// by two digits, in any case; `season` receives 2000 + those digits.
bool olmIsBaseName(const std::string& path, int& season);

// The kind of a member by its base name, or omkCount when it is none.
TOlmMemberKind olmMemberKind(const std::string& basename);

}  // namespace olm
