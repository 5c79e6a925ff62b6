/*
 * Opens a zip list archive with libzip and checks every member's name, size and compression ratio,
 * sorting the members it recognises into header, competitors and points by their base names, all
 * before anything is written. Only then does it make a fresh mkdtemp folder under the work folder,
 * after sweeping away folders left by killed imports, and copy each recognised member there while
 * counting the bytes it really unpacks. names_ and files_ are indexed by TOlmMemberKind and stay
 * empty for a kind the archive lacks. The folder lives exactly as long as the object: the
 * destructor removes it, and so does a constructor that fails.
 */
#include "olmarchive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "olmfolders.h"
#include "olmtext.h"

namespace olm {

namespace {

// A member name that could write outside the target folder.
bool unsafename(const std::string& name) {
  // Empty names and absolute names, in either slash style, are refused outright.
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;  // a drive letter
  size_t start = 0;
  // Splits on both separators. The `<=` also visits the empty piece after a trailing separator:
  // "a/.." gives the pieces "a" and "..", and "a/" gives "a" and "".
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    // Only a whole piece equal to ".." matches, so names such as "..a" or "a..b" pass.
    if (name.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// Deleters for unique_ptr. zip_discard closes the read-only archive without writing anything back.
struct TZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct TZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

const char* const kKindTexts[omkCount] = {"HDR.CSV", "COM.CSV", "PTS.CSV"};
const char* const kKindNames[omkCount] = {"header", "competitors", "points"};

// Working folders of imports that were killed while they unpacked: an
// import reads its members within seconds and removes its folder, so one
// older than an hour belongs to no running import.
void sweepstale(const std::string& workfolder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto limit = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // The loop ends quietly at its first error, so a failing sweep never stops an import.
  for (fs::directory_iterator it(workfolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only directories named like the mkdtemp template below are candidates, and symbolic links
    // are skipped.
    if (name.rfind("olmimport-", 0) != 0 || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    std::error_code tec;
    const auto when = fs::last_write_time(it->path(), tec);
    if (!tec && when < limit) fs::remove_all(it->path(), tec);
  }
}

}  // namespace

bool olmIsBaseName(const std::string& path, int& season) {
  const std::string name = olmUpper(olmBaseName(path));
  // Example: "alBase23.zip" becomes "ALBASE23.ZIP", with BASE at 2 and the digits 2 and 3, so
  // season is 2023. A "BASE" without two digits after it is passed over, and the search goes on
  // from the next position.
  for (size_t at = name.find("BASE"); at != std::string::npos; at = name.find("BASE", at + 1)) {
    if (at + 6 <= name.size() && name[at + 4] >= '0' && name[at + 4] <= '9' && name[at + 5] >= '0' &&
        name[at + 5] <= '9') {
      season = 2000 + (name[at + 4] - '0') * 10 + (name[at + 5] - '0');
      return true;
    }
  }
  return false;
}

// The kind text may stand anywhere in the upper-cased name. Header, competitors and points are
// tried in that order, and the first match wins.
TOlmMemberKind olmMemberKind(const std::string& basename) {
  const std::string name = olmUpper(basename);
  for (int k = 0; k < omkCount; ++k)
    if (name.find(kKindTexts[k]) != std::string::npos) return static_cast<TOlmMemberKind>(k);
  return omkCount;
}

TOlmArchive::TOlmArchive(const std::string& path, const std::string& workfolder, bool base) : path_(path) {
  const std::string shown = olmBaseName(path);
  int err = 0;
  // The unique_ptr discards the archive on every exit from the constructor, thrown ones included.
  std::unique_ptr<zip_t, TZipCloser> z(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) {
    // Turns libzip's numeric open error into readable text for the message.
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw EOlmImport("The file " + shown + " is not a readable list archive (" + why + ").");
  }
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  // The count is checked before any member is examined, so a huge member table is never walked.
  if (count > kOlmMaxMembers)
    throw EOlmImport("The archive " + shown + " holds " + std::to_string(count) + " members, more than a list has (" +
                     std::to_string(kOlmMaxMembers) + "); nothing was extracted.");
  // For each kind found, the member's position and declared size, which the extraction loop below
  // uses.
  zip_uint64_t index[omkCount] = {};
  zip_uint64_t sizes[omkCount] = {};
  // Every member is checked before anything is written.
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME))
      throw EOlmImport("The archive " + shown + " is damaged: a member cannot be read.");
    const std::string name = st.name;
    if (unsafename(name))
      throw EOlmImport("The archive " + shown + " holds a member named \"" + name +
                       "\" that points outside its folder; nothing was extracted.");
    if (!name.empty() && name.back() == '/') continue;  // a folder
    // Checked only when libzip reports a size. The real byte count is checked again while
    // unpacking.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(kOlmMaxMemberSize))
      throw EOlmImport("The member " + name + " of " + shown + " unpacks to more than 256 MiB; nothing was extracted.");
    // Example: 10 MiB declared over 40 KiB packed gives 256, which is at least 200, so the member
    // is rejected. A packed size of 0 with content is always rejected, which also keeps the
    // division from running on zero.
    if ((st.valid & ZIP_STAT_SIZE) && (st.valid & ZIP_STAT_COMP_SIZE) && st.size > 0 &&
        (st.comp_size == 0 || st.size / st.comp_size >= static_cast<zip_uint64_t>(kOlmMaxRatio)))
      throw EOlmImport("The member " + name + " of " + shown + " is packed more than " + std::to_string(kOlmMaxRatio) +
                       " to 1, which no list is; nothing was extracted.");
    // Kind and sector come from the base name, so members inside sub-folders count as well.
    const std::string base = olmBaseName(name);
    const TOlmMemberKind kind = olmMemberKind(base);
    // Members of no known kind are allowed and simply not extracted.
    if (kind == omkCount) continue;
    if (!names_[kind].empty())
      throw EOlmImport("The archive " + shown + " holds two " + kKindNames[kind] + " members (" + names_[kind] +
                       " and " + name + ").");
    // The sector code is the base name's first two characters, upper-cased. Every recognised
    // member must carry the same one.
    const std::string code = olmUpper(base.substr(0, 2));
    if (!olmIsSector(code))
      throw EOlmImport("The member " + name + " of " + shown + " names no sector (" + code + ").");
    if (!sector_.empty() && code != sector_)
      throw EOlmImport("The archive " + shown + " holds members of two sectors (" + sector_ + " and " + code + ").");
    sector_ = code;
    names_[kind] = name;
    index[kind] = static_cast<zip_uint64_t>(i);
    sizes[kind] = st.size;
  }
  for (TOlmMemberKind kind : {omkCompetitors, omkPoints})
    if (names_[kind].empty())
      throw EOlmImport("The archive " + shown + " holds no " + kKindNames[kind] + " member (a name ending in " +
                       kKindTexts[kind] + "); it is no points list.");
  // Only a base list may lack the header member.
  if (!base && names_[omkHeader].empty())
    throw EOlmImport("The archive " + shown +
                     " holds no header member (a name ending in HDR.CSV); it is no points list.");

  olmForceFolder(workfolder);
  sweepstale(workfolder);
  std::string templ = workfolder + "/olmimport-XXXXXX";
  // mkdtemp replaces the XXXXXX in the string itself and creates the folder with mode 0700. Since
  // C++17, data() gives the writable buffer this needs.
  if (!::mkdtemp(templ.data()))
    throw EOlmImport("Cannot make a working folder in " + workfolder + ": " + std::strerror(errno));
  folder_ = templ;
  // A destructor does not run when its constructor throws, so this handler removes the half-filled
  // folder itself.
  try {
    for (int k = 0; k < omkCount; ++k) {
      if (names_[k].empty()) continue;
      std::unique_ptr<zip_file_t, TZipFileCloser> f(zip_fopen_index(z.get(), index[k], 0));
      if (!f)
        throw EOlmImport("The member " + names_[k] + " of " + shown + " cannot be unpacked: " + zip_strerror(z.get()));
      // Members are written under their base names into one flat folder.
      files_[k] = folder_ + "/" + olmBaseName(names_[k]);
      // O_EXCL and O_NOFOLLOW make the open fail rather than write through an existing file or a
      // link.
      const int fd = ::open(files_[k].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) throw EOlmImport("Cannot write " + files_[k] + ": " + std::strerror(errno));
      long long total = 0;
      char buffer[65536];
      std::string failure;
      for (;;) {
        const zip_int64_t n = zip_fread(f.get(), buffer, sizeof buffer);
        if (n < 0) {
          failure = "The member " + names_[k] + " of " + shown + " is damaged: " + zip_file_strerror(f.get());
          break;
        }
        if (n == 0) break;
        // total counts the bytes actually unpacked, checked against both the fixed limit and the
        // size declared for this member.
        total += n;
        // The sizes the archive declares are not trusted.
        if (total > kOlmMaxMemberSize || static_cast<zip_uint64_t>(total) > sizes[k]) {
          failure =
              "The member " + names_[k] + " of " + shown + " unpacks to more than it declares; nothing was imported.";
          break;
        }
        for (zip_int64_t done = 0; done < n;) {
          const ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
          // An interrupted write is simply retried.
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            failure = "Cannot write " + files_[k] + ": " + std::strerror(errno);
            break;
          }
          done += w;
        }
        if (!failure.empty()) break;
      }
      // A failing close is reported only when nothing failed before it.
      if (::close(fd) != 0 && failure.empty()) failure = "Cannot write " + files_[k] + ": " + std::strerror(errno);
      if (!failure.empty()) throw EOlmImport(failure);
    }
  } catch (...) {
    removefolder();
    throw;
  }
}

TOlmArchive::~TOlmArchive() { removefolder(); }

void TOlmArchive::removefolder() {
  // Clearing folder_ afterwards makes a second call do nothing. Errors from remove_all are
  // ignored.
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  folder_.clear();
}

std::string TOlmArchive::read(TOlmMemberKind kind) const {
  std::string data;
  // An absent member, such as the header of a base list, reads as an empty string.
  if (files_[kind].empty()) return data;
  const int fd = ::open(files_[kind].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw EOlmImport("Cannot read " + files_[kind] + ": " + std::strerror(errno));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      throw EOlmImport("Cannot read " + files_[kind] + ": " + std::strerror(e));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace olm
