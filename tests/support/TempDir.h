// A fresh temporary folder per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace nmbtest {

// Each instance owns one fresh, empty folder for its own lifetime and deletes it with everything
// inside on destruction.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The name joins the process id, the running test's name ("x" outside any test) and a counter
    // shared by all instances, so two folders in one test or in parallel test processes differ,
    // e.g. nmbtest_4711_Foo_0 then nmbtest_4711_Foo_1.
    path_ = std::filesystem::temp_directory_path() / ("nmbtest_" + std::to_string(::getpid()) + "_" +
                                                      (info ? info->name() : "x") + "_" + std::to_string(counter_++));
    // Clears anything left under the same name by an earlier process with the same id, so the
    // folder always starts empty.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

}  // namespace nmbtest
