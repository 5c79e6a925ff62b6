#include "NmbServices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <vector>

namespace nmb {

namespace {

uint32_t RandomStationNo() {
  static std::mutex mu;
  static std::mt19937 gen(std::random_device{}());
  std::lock_guard lock(mu);
  std::uniform_int_distribution<uint32_t> dist(1, 2147483646u);
  return dist(gen);
}

std::string NowText() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  int ms =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d.%03d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// True when `dir` is a real directory (not a link) of this user that no one
// else may enter: mode 0700 exactly.
bool IsPrivateFolder(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

std::string TempDirectory() {
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  if (ec || tmp.empty()) tmp = "/tmp";
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  return tmp;
}

// A folder made for this process alone (mkdtemp: new, ours, mode 0700),
// reused while it stays private and the temporary directory is the same.
// Raises code 135 when none can be made.
std::string FreshPrivateFolder() {
  static std::mutex mu;
  static std::string made;  // guarded by mu
  std::lock_guard lock(mu);
  const std::string parent = TempDirectory();
  if (!made.empty() && kxExtractFileDir(made) == parent && IsPrivateFolder(made)) return made;
  std::string templ = parent + "/nimbradb-" + std::to_string(::getuid()) + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data()))
    throw ENmbEngine::Fmt(135, {"No private directory could be made below \"" + parent + "\""});
  made = buf.data();
  return made;
}

// `dir` (without a trailing "/") when it is, or can be made, a private
// folder; otherwise a fresh one. A folder that exists but belongs to
// someone else, is open to others or is a link may hold planted files or
// links, so nothing of this session is put into it.
std::string PrivateFolderFor(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    if (IsPrivateFolder(dir)) return dir;
  }
  return FreshPrivateFolder();
}

}  // namespace

std::string NmbDefaultPrivateDir() {
  return PrivateFolderFor(TempDirectory() + "/nimbradb-" + std::to_string(::getuid())) + "/";
}

TNmbServices::TNmbServices(int16_t sessionHdl) : session_hdl_(sessionHdl) {
  DrawStationNo();
  private_dir_ = NmbDefaultPrivateDir();
  LastError.SetLogSink(
      [this](int level, const std::string& subsystem, const std::string& text) { Log(level, subsystem, text); });
}

TNmbServices::~TNmbServices() {
  try {
    LastError.SetLogSink(nullptr);
    CloseLog();
  } catch (...) {
    // Formatting the closing line failed; the file is closed with the object.
  }
  if (log_file_) std::fclose(log_file_);
}

void TNmbServices::DrawStationNo() {
  StationNo = RandomStationNo();
  IdName = std::to_string(StationNo);
}

void TNmbServices::SetPrivateDir(const std::string& dir) {
  if (dir.empty()) {
    private_dir_ = NmbDefaultPrivateDir();
    return;
  }
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  // Missing parents are made as usual; the folder itself is private.
  std::error_code ec;
  std::filesystem::create_directories(kxExtractFileDir(d), ec);
  if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
    // Cannot be made (no parent, no right): kept, and the log reports it
    // when it fails to open there.
    private_dir_ = d + "/";
    return;
  }
  private_dir_ = PrivateFolderFor(d) + "/";
}

int TNmbServices::LogLevel() const {
  std::lock_guard lock(log_mu_);
  return log_level_;
}

std::string TNmbServices::LogFileName(int n) const {
  return private_dir_ + NmbFormat("NmbLog%d_%.2d.txt", {static_cast<long long>(StationNo), n});
}

void TNmbServices::SetLogLevel(int level) {
  level = level > 4 ? 4 : (level < 0 ? 0 : level);
  bool opening = false;
  bool closing = false;
  {
    std::lock_guard lock(log_mu_);
    opening = log_level_ == 0 && level > 0;
    closing = log_level_ > 0 && level == 0;
    if (closing) {
      log_level_ = level;
    }
  }
  if (closing) {
    // The closing line is written at the level that was in force.
    std::lock_guard lock(log_mu_);
    if (log_file_) {
      std::fprintf(log_file_, "%s\n",
                   NmbFormat("%12s %2d %-20s %s", {NowText(), 1, "Services", "NimbraDB log file closed"}).c_str());
      std::fclose(log_file_);
      log_file_ = nullptr;
    }
    return;
  }
  {
    std::lock_guard lock(log_mu_);
    log_level_ = level;
    if (opening) OpenLog();
  }
  if (opening) Log(1, "Services", "NimbraDB log file opened");
}

void TNmbServices::OpenLog() {
  // Rotate: 05 is dropped, 04..01 move up by one, then a new 01 is made.
  for (int n = 5; n >= 1; --n) {
    std::string name = LogFileName(n);
    if (::access(name.c_str(), F_OK) != 0) continue;
    if (n == 5)
      ::unlink(name.c_str());
    else
      ::rename(name.c_str(), LogFileName(n + 1).c_str());
  }
  std::string first = LogFileName(1);
  int fd = ::open(first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  log_file_ = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (!log_file_) {
    if (fd >= 0) ::close(fd);
    // Recording calls back into Log, which needs log_mu_: record without the sink.
    TNmbLastError::TLogSink none;
    TNmbArg arg(first);
    LastError.SetLogSink(none);
    LastError.SetLastError(nmbErrWriteFile, std::span<const TNmbArg>(&arg, 1));
    LastError.SetLogSink(
        [this](int level, const std::string& subsystem, const std::string& text) { Log(level, subsystem, text); });
  }
}

void TNmbServices::Log(int level, const std::string& subsystem, const std::string& text) {
  std::lock_guard lock(log_mu_);
  if (!log_file_ || log_level_ < level) return;
  std::fprintf(log_file_, "%s\n", NmbFormat("%12s %2d %-20s %s", {NowText(), level, subsystem, text}).c_str());
  std::fflush(log_file_);
}

void TNmbServices::CloseLog() {
  if (LogLevel() > 0) SetLogLevel(0);
}

}  // namespace nmb
