// The index part of `nimbradb inspect`: the header page of an index file
// (.nmbi, .ind) and, with keys, every item in key order:
//
//   index       <name>
//   tree        B-tree | B+ tree
//   level       <table level>
//   definition  <specification by column numbers>  [unique] [expression]
//   item size   <bytes>
//   page size   <bytes>
//   height      <levels>
//   items       <count>
//   <record reference> TAB <level 1> TAB <level 2> ...      (with keys)
//
// The file is opened read-only. Without the table the levels are decoded by
// their type codes and sizes alone (a String level of a level-4 to 6 index is
// taken as nullable). Damage is reported with the engine's message and exit
// status 1.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "NmbEndian.h"
#include "NmbError.h"
#include "NmbIndexFile.h"
#include "NmbTool.h"
#include "kxFileSystem.h"

using namespace nmb;

int InspectIndexFile(const std::string& path, bool keys, std::ostream& out, std::ostream& err) {
  std::filesystem::path p = std::filesystem::absolute(path);
  std::string name = p.stem().string();
  if (auto bang = name.find('!'); bang != std::string::npos) name = name.substr(bang + 1);
  TkxOSFileSystem fs(p.parent_path().string());
  TNmbClientStorage storage(TNmbPageManager::Instance(), nullptr, 1, &fs);
  storage.SetFileName(p.string());
  try {
    // The table level is stored in the header; read it before opening.
    int level = 6;
    {
      storage.Open(true, false);
      storage.SetPageSize(idx::kFirstReadPageSize);
      if (storage.PageCount() >= 1) {
        auto site = storage.ReadPage(0);
        int16_t l = site->ReadInt16(idx::kOffLevel);
        if (l >= 4 && l <= 6) level = l;
      }
      storage.Close();
    }
    TNmbIndexFile index(storage, level);
    index.SetName(name);
    index.Open(true);
    const TNmbSortDef& d = index.Definition();
    out << "index\t" << name << "\n";
    out << "tree\t" << (index.IsBPlus() ? "B+ tree" : "B-tree") << "\n";
    out << "level\t" << level << "\n";
    out << "definition\t" << d.CalcSpecification(nullptr, sfNumbers, level) << (d.Unique ? "\tunique" : "")
        << (d.Calculated ? "\texpression" : "") << "\n";
    out << "item size\t" << d.ItemSize() << "\n";
    out << "page size\t" << index.Tree().GetPageSize() << "\n";
    out << "height\t" << index.Tree().Height() << "\n";
    out << "items\t" << index.ItemCount() << "\n";
    if (keys) {
      std::vector<uint8_t> item, next;
      int rc = index.Erster_Index(item);
      int64_t n = 0;
      while (rc == 0) {
        if (++n > index.ItemCount()) throw ENmbEngine::Fmt(91, {name});  // a chain that runs in a circle
        out << LoadLE<int32_t>(item);
        auto levels = index.Keys().SplitLevels(item);
        for (size_t i = 0; i < levels.size(); ++i)
          out << "\t" << index.Keys().LevelText(index.Keys().Levels()[i], levels[i]);
        out << "\n";
        rc = index.Naechster_Index(item, next);
        item.swap(next);
      }
      if (rc < 0 || n != index.ItemCount()) throw ENmbEngine::Fmt(91, {name});
    }
    index.Close();
    return 0;
  } catch (const ENmbEngine& e) {
    err << e.Message() << "\n";
  } catch (const std::exception&) {
    err << ENmbEngine::Fmt(37, {p.string()}).Message() << "\n";
  }
  if (storage.IsOpen()) storage.Close();
  return 1;
}
