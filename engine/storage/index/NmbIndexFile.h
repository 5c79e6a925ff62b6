// TNmbIndexFile: one index of a table in its own file. Page 0 holds the magic,
// the table level, the tree header, the item count and the index definition
// (NmbIndexFileFormat.h, docs/storage/index/index-file.md); the tree's pages
// follow. Level-6 indexes with a string level (or a string expression result)
// keep a B+ tree of variable-size items, all others a B-tree of fixed-size
// items. The file orders items by the definition's key rules
// (TNmbIndexKeyInfo), which it hands to the tree as its comparison.
//
// Lifecycle: closed -> (NewStorage | Open) -> open -> Close -> closed. A
// failed Open leaves the file closed and marked lost (IsLost()).
//
// Sync contract: item operations change cached pages only; Flush writes them
// (the tree's pages first, page 0 last) and cuts the file to the tree's page
// count; UpdateDir makes the directory entry durable. A kill -9 before Flush
// leaves the file as of the previous Flush.
//
// Not thread-safe: an index file belongs to one table component.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "NmbIndexFileFormat.h"
#include "NmbPageMan.h"
#include "NmbSortDef.h"
#include "NmbTreeBase.h"

namespace nmb {

class TkxFileSystem;

enum TNmbIndexKind { tikUnknown, tikUser, tikTemporary, tikAdl, tikConstraint };

// Progress of a bulk insertion: items done of `total`.
using TNmbIndexProgress = std::function<void(int64_t done, int64_t total)>;
// The item of record `i` (0-based) into `buffer` (MaxItemSize() bytes); its size.
using TNmbIndexGetItem = std::function<size_t(int64_t i, uint8_t* buffer)>;

// What an index header says, read without opening a tree (inspection).
struct TNmbIndexHeaderInfo {
  uint32_t Magic = 0;
  bool BPlus = false;
  int TableLevel = 0;
  int TreeHeaderSize = 0;
  int64_t ItemCount = 0;
  int ItemSize = 0;
  TNmbSortDef Def;
};

// Parses and checks the header page `page0` (at least the 4096 first bytes):
// magic, level, item count, level count and entries, expression length,
// item size equal to the definition's. "" when sound, else what is wrong.
std::string NmbReadIndexHeader(std::span<const uint8_t> page0, TNmbIndexHeaderInfo& out);

class TNmbIndexFile {
 public:
  // REQUIRES: `storage` outlives the index file; tableLevel 1..6. Index files
  // of tables below level 4 are not supported (Open and NewStorage raise).
  TNmbIndexFile(TNmbClientStorage& storage, int tableLevel);
  ~TNmbIndexFile();
  TNmbIndexFile(const TNmbIndexFile&) = delete;
  TNmbIndexFile& operator=(const TNmbIndexFile&) = delete;

  // Sets the definition (and the columns it refers to, or null). More levels
  // than the table level allows raise code 61; an unsound definition code 28.
  void SetIndexDefinition(const TNmbSortDef& def, const TNmbStoredSchema* schema);
  const TNmbSortDef& Definition() const { return def_; }
  void SetName(const std::string& name) { name_ = name; }
  const std::string& Name() const { return name_; }
  void SetKind(TNmbIndexKind kind) { kind_ = kind; }
  TNmbIndexKind Kind() const { return kind_; }
  void SetPrimary(bool v);
  void SetUnique(bool v);
  bool IsPrimary() const { return primary_; }
  bool MustBeUnique() const { return def_.Unique || primary_; }
  bool IsAutomatic() const { return kind_ == tikAdl || kind_ == tikConstraint; }
  // Whether a definition at a table level gets a B+ tree.
  static bool UsesBPlusTree(const TNmbSortDef& def, int tableLevel);

  // Page size for a table of `capacity` records (see the document).
  int CalcPageSizeForCapacity(int64_t capacity) const;
  static int CalcPageSize(int itemSize, int tableLevel, bool bplus, int64_t capacity);

  // Creates the file with an empty tree. pageSize 0 takes the size for
  // the default capacity. Failures raise code 4.
  void NewStorage(int pageSize = 0);
  // Opens an existing file; damage raises code 28, a missing file code 37.
  void Open(bool readOnly = false);
  void Close();
  bool IsOpen() const { return tree_ != nullptr; }
  bool IsLost() const { return lost_; }
  void Flush();
  void Undo();
  void Update();
  void UpdateDir();

  int64_t ItemCount() const;
  // Largest item (record reference + key).
  int IndSize() const { return keys_ ? keys_->MaxItemSize() : def_.ItemSize(); }
  const TNmbIndexKeyInfo& Keys() const { return *keys_; }
  TNmbTreeBase& Tree() { return *tree_; }
  bool IsBPlus() const { return bplus_; }
  int TableLevel() const { return level_; }
  // One of five reusable item buffers (i in 0..4), IndSize() bytes.
  std::vector<uint8_t>& GetWorkInfo(int i);

  // Item operations. Add_Index: false when an equal item exists, or when the
  // index must be unique and an item with equal keys exists; with
  // `keysChecked` the caller has found no item with equal keys under the
  // lock it still holds, and only the insertion searches. Loesche_Index:
  // false when there was no such item. The searches copy the item into
  // `out` and answer 0, 1 (none) or -1 (the given item does not exist).
  bool Add_Index(std::span<const uint8_t> item, bool keysChecked = false);
  bool Loesche_Index(std::span<const uint8_t> item);
  int Suche_Index(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options = 0);
  int Erster_Index(std::vector<uint8_t>& out);
  int Letzter_Index(std::vector<uint8_t>& out);
  int Naechster_Index(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options = 0);
  int Vorheriger_Index(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options = 0);
  void Clear_Index();
  // Inserts `count` items taken from getItem, in the order given; progress is
  // called at the start, every 1000 items and at the end. Returns the items
  // inserted (equal items are skipped).
  int64_t BulkInsert(int64_t count, const TNmbIndexProgress& progress, const TNmbIndexGetItem& getItem);
  // Builds the index by sorting: the items are sorted first (spilling runs to
  // `spillFs`, the private directory, when `sortBuffer` bytes are full) and
  // then taken in key order: an empty tree that can load sorted items is
  // written bottom-up, page by page; otherwise they are inserted one by one.
  // The temporary files are gone when this returns or throws.
  int64_t BuildBySort(int64_t count, const TNmbIndexProgress& progress, const TNmbIndexGetItem& getItem,
                      TkxFileSystem* spillFs, size_t sortBuffer);

 private:
  void RequireOpen() const;
  void MakeTree(bool bplus);
  void WriteHeader();
  void WriteItemCount();
  [[noreturn]] void ReadFailed(const std::exception* e);
  [[noreturn]] void WriteFailed(const std::exception* e);
  template <typename F>
  auto Reading(F&& f);
  template <typename F>
  auto Writing(F&& f);

  TNmbClientStorage& storage_;
  int level_;
  std::string name_;
  TNmbIndexKind kind_ = tikUser;
  bool primary_ = false;
  bool lost_ = false;
  bool read_only_ = false;
  bool bplus_ = false;
  TNmbSortDef def_;
  std::unique_ptr<TNmbStoredSchema> schema_;
  std::unique_ptr<TNmbIndexKeyInfo> keys_;
  std::unique_ptr<TNmbTreeBase> tree_;
  std::vector<std::vector<uint8_t>> work_;
  std::vector<uint8_t> unique_probe_;  // Add_Index's search for equal keys
};

}  // namespace nmb
