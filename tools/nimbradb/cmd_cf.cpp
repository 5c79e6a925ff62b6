// nimbradb cf: inspect and edit compound files (single-file databases).
//
//   cf new FILE.nmbd                 write an empty compound file
//   cf ls FILE.nmbd [DIR]            list stored files with their sizes
//   cf put FILE.nmbd LOCAL [NAME]    store a local file (under NAME)
//   cf get FILE.nmbd NAME [LOCAL]    copy a stored file out
//   cf rm FILE.nmbd NAME             remove a stored file
//   cf check FILE.nmbd               check the tile chains
//   cf compress FILE.nmbd            rewrite without free tiles
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "NmbError.h"
#include "NmbTool.h"
#include "kxCompoundFile.h"

using namespace nmb;

namespace {

int Fail(const std::string& msg) {
  std::fprintf(stderr, "nimbradb cf: %s\n", msg.c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr, "usage: nimbradb cf new|ls|put|get|rm|check|compress FILE.nmbd ...\n");
  return 1;
}

// Lists `dir` and everything below it. An empty directory lists nothing; a
// directory that cannot be listed (a damaged file) fails with the reason.
int ListDir(TkxCompoundFileIntf& cf, const std::string& dir) {
  TkxFindFileRec rec;
  if (!cf.FindFirstFile((dir == "/" ? "" : dir) + "/*", kxAttrDirectory, rec)) {
    if (cf.GetLastError() == kxErrFileNotFound) return 0;
    return Fail(cf.LastErrorMessage());
  }
  std::vector<TkxFindFileRec> entries = rec.Pending;
  for (const TkxFindFileRec& e : entries) {
    std::string path = (dir == "/" ? "" : dir) + "/" + e.Name;
    if (e.Attributes & kxAttrDirectory) {
      std::printf("%12s  %s/\n", "<dir>", path.c_str());
      if (ListDir(cf, path) != 0) return 1;
    } else {
      std::printf("%12lld  %s\n", static_cast<long long>(e.Size), path.c_str());
    }
  }
  return 0;
}

int Run(const TNmbToolArgs& args) {
  const std::string& verb = args[0];
  const std::string& file = args[1];
  if (verb == "new") {
    TkxCompoundFileIntf::NewFile(file);
    return 0;
  }
  if (verb == "check") {
    TkxCompoundFileIntf cf;
    cf.SetFileName(file);
    int n = cf.PerformCheck(
        [](void*, const std::string& f, const std::string& m) { std::printf("%s: %s\n", f.c_str(), m.c_str()); },
        nullptr);
    std::printf("%d defect(s)\n", n);
    return n == 0 ? 0 : 1;
  }
  if (!TkxCompoundFileIntf::IsCompoundFile(file)) return Fail(file + " is not a compound file");
  TkxCompoundFileIntf cf;
  bool readOnly = verb == "ls" || verb == "get";
  cf.Open(file, readOnly, false);
  int rc = 0;
  if (verb == "ls") {
    rc = ListDir(cf, args.size() > 2 ? cf.ExpandFileName(args[2]) : "/");
  } else if (verb == "put" && args.size() >= 3) {
    std::ifstream in(args[2], std::ios::binary);
    if (!in) return Fail("cannot read " + args[2]);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string name = args.size() > 3 ? args[3] : "/" + kxExtractFileName(args[2]);
    std::string dir = kxExtractFileDir(cf.ExpandFileName(name));
    if (!dir.empty() && dir != "/" && !cf.ForcePath(dir)) return Fail(cf.LastErrorMessage());
    TkxHandle h = cf.CreateFile(name);
    if (h < 0) return Fail(cf.LastErrorMessage());
    bool ok = cf.FileWrite(h, data.data(), static_cast<int64_t>(data.size()), 0) == static_cast<int64_t>(data.size());
    ok = cf.CloseFile(h) && ok;
    if (!ok) rc = Fail(cf.LastErrorMessage());
  } else if (verb == "get" && args.size() >= 3) {
    std::string target = args.size() > 3 ? args[3] : kxExtractFileName(cf.ExpandFileName(args[2]));
    cf.ExportFile(args[2], target);
  } else if (verb == "rm" && args.size() >= 3) {
    if (!cf.DeleteFile(args[2])) rc = Fail(cf.LastErrorMessage());
  } else if (verb == "compress") {
    cf.Compress();
  } else {
    cf.Close();
    return Usage();
  }
  cf.Close();
  return rc;
}

}  // namespace

int NmbToolCf(const TNmbToolArgs& args) {
  if (args.size() < 2) return Usage();
  try {
    return Run(args);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
