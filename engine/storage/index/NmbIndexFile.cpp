/*
 * Creates, opens and runs an index file whose page 0 holds a header and whose other pages belong
 * to a B-tree or a B+ tree. NmbReadIndexHeader turns page 0 into a definition; Open uses it to
 * build the key rules and the tree, and NewStorage writes it back through WriteHeader. Item
 * operations run inside Reading or Writing, which require an open tree and turn failures into
 * codes 91 or 90, except for codes 11 and 171. After each change, WriteItemCount keeps the B+
 * tree's item count on page 0 in step. BuildBySort sorts the items first and loads an empty tree
 * bottom-up, or else inserts them one by one.
 */
#include "NmbIndexFile.h"

#include <algorithm>
#include <cstring>

#include "NmbBPlusTree.h"
#include "NmbBTree.h"
#include "NmbEndian.h"
#include "NmbError.h"
#include "NmbSorter.h"
#include "NmbTypeCharset.h"

namespace nmb {

namespace {

// `param` is the TNmbIndexKeyInfo that NewStorage and Open hand to the tree, so the tree orders
// items by the definition's key rules.
bool TreeLess(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t options, void* param) {
  return static_cast<const TNmbIndexKeyInfo*>(param)->Compare(a, b, options) < 0;
}

// Codes that pass through the index file's own errors unchanged: they already
// say what is wrong with the item or the capacity.
bool PassThrough(const ENmbEngine& e) { return e.Code() == 11 || e.Code() == 171; }

}  // namespace

// `out` is reset first and then filled field by field, so after an error it holds only the fields
// read before the failing check.
std::string NmbReadIndexHeader(std::span<const uint8_t> page0, TNmbIndexHeaderInfo& out) {
  using namespace idx;
  out = TNmbIndexHeaderInfo();
  if (page0.size() < static_cast<size_t>(kFirstReadPageSize)) return "header page shorter than 4096 bytes";
  out.Magic = LoadLE<uint32_t>(page0.subspan(kOffMagic));
  if (out.Magic == kMagicBTree) {
    out.TreeHeaderSize = kBTreeHeaderSize;
  } else if (out.Magic == kMagicBPlusTree) {
    out.BPlus = true;
    out.TreeHeaderSize = kBPlusTreeHeaderSize;
  } else {
    return "unknown magic";
  }
  out.TableLevel = LoadLE<int16_t>(page0.subspan(kOffLevel));
  if (out.TableLevel < 4 || out.TableLevel > 6) return "table level " + std::to_string(out.TableLevel);
  if (out.BPlus && out.TableLevel != 6) return "B+ tree index below level 6";
  // The fields after the tree header start here. For a B-tree (h = 24), base is 30: the count is
  // at 30, the flags at 35 and 36, the level count at 37 and the levels from 39.
  size_t base = kOffTreeHeader + out.TreeHeaderSize;
  int32_t count = LoadLE<int32_t>(page0.subspan(base + kRelItemCount));
  if (count < 0) return "item count " + std::to_string(count);
  out.ItemCount = count;
  uint8_t calc = page0[base + kRelCalculated], unique = page0[base + kRelUnique];
  if (calc > 1 || unique > 1) return "flags";
  int levels = LoadLE<int16_t>(page0.subspan(base + kRelLevelCount));
  TNmbSortDef& d = out.Def;
  d.Unique = unique == 1;
  d.Calculated = calc == 1;
  d.VarSize = out.BPlus;
  size_t pos = base + kRelLevels;
  if (d.Calculated) {
    if (levels != 1) return "expression index with " + std::to_string(levels) + " levels";
    d.ResultType = page0[pos];
    d.ResultSize = LoadLE<int16_t>(page0.subspan(pos + 1));
    size_t n = LoadLE<uint16_t>(page0.subspan(pos + 3));
    pos += kExprHeadSize;
    // The 2 extra bytes are the item size that follows the expression. For n = 10 this is 20
    // characters' bytes plus 2.
    if (pos + 2 * n + 2 > page0.size()) return "expression length " + std::to_string(n);
    std::u16string e(n, u'\0');
    std::memcpy(e.data(), page0.data() + pos, 2 * n);
    pos += 2 * n;
    // A leading '@' is a marker, not part of the expression. WriteHeader writes it back only above
    // level 4.
    if (!e.empty() && e[0] == u'@') {
      d.FirstCalcKind = true;
      e.erase(0, 1);
    }
    d.Expression = NmbUtf16ToUtf8(e);
    // An expression index has a single level, column 0, with the result's size and type.
    d.Levels.push_back({0, d.ResultSize, d.ResultType, false});
  } else {
    if (levels < 1 || levels > TNmbSortDef::MaxLevels(out.TableLevel)) return "level count " + std::to_string(levels);
    // As with the expression, the trailing 2 bytes are for the item size.
    if (pos + static_cast<size_t>(levels) * kLevelEntrySize + 2 > page0.size()) return "levels beyond the page";
    for (int i = 0; i < levels; ++i, pos += kLevelEntrySize) {
      uint16_t col = LoadLE<uint16_t>(page0.subspan(pos));
      TNmbSortLevel l;
      l.Descending = (col & kDescendingBit) != 0;
      l.Column = static_cast<int16_t>(col & ~kDescendingBit);
      l.Size = LoadLE<int16_t>(page0.subspan(pos + 2));
      l.Type = page0[pos + 4];
      d.Levels.push_back(l);
    }
  }
  // `pos` now points just past the level entries or the expression text, on both paths.
  out.ItemSize = LoadLE<int16_t>(page0.subspan(pos));
  std::string why = d.Check(out.TableLevel);
  if (!why.empty()) return why;
  // The stored size must equal the size the parsed definition computes; a mismatch means the
  // header does not match its own levels.
  if (out.ItemSize != d.ItemSize())
    return "item size " + std::to_string(out.ItemSize) + " differs from the definition's " +
           std::to_string(d.ItemSize());
  return "";
}

// Opens nothing: the file stays closed until NewStorage or Open.
TNmbIndexFile::TNmbIndexFile(TNmbClientStorage& storage, int tableLevel) : storage_(storage), level_(tableLevel) {}

// Close may throw, and the exception must not leave the destructor.
TNmbIndexFile::~TNmbIndexFile() {
  try {
    Close();
  } catch (...) {
  }
}

bool TNmbIndexFile::UsesBPlusTree(const TNmbSortDef& def, int tableLevel) {
  return tableLevel >= 6 && def.HasStringLevel();
}

// Every check runs on a copy, so a rejected definition leaves def_, schema_ and keys_ as they
// were. The level-count check applies only to column indexes.
void TNmbIndexFile::SetIndexDefinition(const TNmbSortDef& def, const TNmbStoredSchema* schema) {
  if (!def.Calculated && static_cast<int>(def.Levels.size()) > TNmbSortDef::MaxLevels(level_))
    throw ENmbEngine::Fmt(61, {});
  TNmbSortDef d = def;
  if (d.Calculated) d.Levels = {{0, d.ResultSize, d.ResultType, false}};  // the result is the single level
  d.VarSize = UsesBPlusTree(d, level_);
  // A primary index is always unique, whatever the definition says.
  d.Unique = d.Unique || primary_;
  std::string why = d.Check(level_, schema);
  if (!why.empty()) throw ENmbEngine::Fmt(28, {name_});
  def_ = d;
  // The file keeps its own copy of the schema, and keys_ is rebuilt from the new def_ so that the
  // tree's comparison follows it.
  schema_ = schema ? std::make_unique<TNmbStoredSchema>(*schema) : nullptr;
  keys_ = schema_ ? std::make_unique<TNmbIndexKeyInfo>(def_, *schema_, level_)
                  : std::make_unique<TNmbIndexKeyInfo>(def_, level_);
}

void TNmbIndexFile::SetPrimary(bool v) {
  primary_ = v;
  // Clearing primary leaves Unique set; SetUnique(false) can clear it afterwards.
  if (v) def_.Unique = true;
}

void TNmbIndexFile::SetUnique(bool v) { def_.Unique = v || primary_; }

int TNmbIndexFile::CalcPageSize(int itemSize, int tableLevel, bool bplus, int64_t capacity) {
  using namespace idx;
  // t is the per-item cost: the item, 4 more bytes, and 2 further bytes below level 4. Example:
  // itemSize 200 at level 6 gives t = 204; 4096 / 204 = 20 items, fewer than 39, so p doubles to
  // 8192 (40 items).
  int64_t t = itemSize + 4 + (tableLevel < 4 ? 2 : 0);
  int64_t max = tableLevel < 4 ? kMaxPageSizeLow : (bplus ? kMaxBPlusPageSize : kMaxPageSize);
  int64_t p = kMinPageSize;
  while (p < t + 8 && p < max) p *= 2;
  while (p / t < kMinItemsPerPage && p * 2 <= max) p *= 2;
  // Below level 4, capacity is items per page times 65535. From level 4 on, any page that holds
  // one item reaches the maximum.
  auto cap = [&](int64_t size) -> int64_t {
    if (tableLevel < 4) return ((size - 4) / t) * 65535;
    int64_t n = (size - 6) / t;
    return n >= 1 ? kMaxCapacity : 0;  // n * 2147483647, at most 2147483647
  };
  while (cap(p) < 2 * capacity && p * 2 <= max) p *= 2;
  return static_cast<int>(p);
}

int TNmbIndexFile::CalcPageSizeForCapacity(int64_t capacity) const {
  return CalcPageSize(def_.ItemSize(), level_, UsesBPlusTree(def_, level_), capacity);
}

void TNmbIndexFile::MakeTree(bool bplus) {
  bplus_ = bplus;
  // The B+ tree gets item size 0 because its items vary in size up to IndSize().
  if (bplus)
    tree_ = std::make_unique<TNmbBPlusTree>(storage_, idx::kOffTreeHeader, 0, TreeLess);
  else {
    auto tree = std::make_unique<TNmbBTree>(storage_, idx::kOffTreeHeader, def_.ItemSize(), TreeLess);
    // A prefix search item carries the lowest record reference or ends at a
    // level's start, so it sorts before every item of equal leading levels.
    tree->SetSingleMatchOptions(kNmbCmpPrefix);
    tree_ = std::move(tree);
  }
}

void TNmbIndexFile::WriteHeader() {
  using namespace idx;
  // `h` collects the fields after the item count (reserved byte, flags, level count, levels or
  // expression, item size) in the order NmbReadIndexHeader reads them, with 16-bit values
  // little-endian.
  std::vector<uint8_t> h;
  auto put16 = [&](int v) {
    h.push_back(static_cast<uint8_t>(v));
    h.push_back(static_cast<uint8_t>(v >> 8));
  };
  h.push_back(0);  // reserved
  h.push_back(def_.Calculated ? 1 : 0);
  h.push_back(def_.Unique ? 1 : 0);
  put16(static_cast<int>(def_.Levels.size()));
  if (def_.Calculated) {
    std::u16string e = NmbUtf8ToUtf16((def_.FirstCalcKind && level_ > 4 ? "@" : "") + def_.Expression);
    h.push_back(static_cast<uint8_t>(def_.ResultType));
    put16(def_.ResultSize);
    put16(static_cast<int>(e.size()));
    for (char16_t c : e) put16(c);
  } else {
    for (const TNmbSortLevel& l : def_.Levels) {
      put16(l.Column | (l.Descending ? kDescendingBit : 0));
      put16(l.Size);
      h.push_back(static_cast<uint8_t>(l.Type));
    }
  }
  put16(def_.ItemSize());
  // base + 4 skips the item count, which WriteItemCount or the tree header keeps, so it is not
  // overwritten here.
  size_t base = kOffTreeHeader + tree_->HeaderSize();
  // Open reads only the first 4096 bytes, so the whole header must fit there.
  if (base + 4 + h.size() > static_cast<size_t>(kFirstReadPageSize))
    throw ENmbEngine::Fmt(4, {name_});  // an expression too long for the header page
  auto site = storage_.ReadPage(0);
  site->WriteInt32(kOffMagic, static_cast<int32_t>(bplus_ ? kMagicBPlusTree : kMagicBTree));
  site->WriteInt16(kOffLevel, static_cast<int16_t>(level_));
  std::memcpy(site->GetAddress(static_cast<int>(base + 4)), h.data(), h.size());
  // Marks page 0 as changed, so the next flush writes it.
  site->Modify();
}

void TNmbIndexFile::WriteItemCount() {
  if (!bplus_) return;  // the B-tree keeps the count itself
  auto site = storage_.ReadPage(0);
  // The count sits right after the tree header, as NmbReadIndexHeader reads it.
  const int at = idx::kOffTreeHeader + tree_->HeaderSize() + idx::kRelItemCount;
  const auto count = static_cast<int32_t>(tree_->ItemCount());
  // Written only when it changed: a session that did not change the index
  // (one that holds no write lock, say) must not rewrite its header.
  if (site->ReadInt32(at) != count) site->WriteInt32(at, count);
}

void TNmbIndexFile::NewStorage(int pageSize) {
  // SetIndexDefinition must run first, because keys_ comes only from it.
  if (level_ < 4 || !keys_) throw ENmbEngine::Fmt(4, {name_});
  Close();
  try {
    bool bplus = UsesBPlusTree(def_, level_);
    // With no size given, the size is computed for a default schema's capacity.
    if (pageSize == 0) pageSize = CalcPageSizeForCapacity(TNmbStoredSchema().Capacity);
    storage_.NewStorage();
    storage_.SetPageSize(pageSize);
    MakeTree(bplus);
    tree_->New(pageSize, keys_.get());
    WriteHeader();
    WriteItemCount();
    lost_ = false;
    read_only_ = false;
  } catch (const ENmbEngine& e) {
    tree_.reset();
    if (e.Code() == 4) throw;
    throw ENmbEngine::Fmt(4, {name_});
  } catch (const std::exception&) {
    tree_.reset();
    throw ENmbEngine::Fmt(4, {name_});
  }
}

void TNmbIndexFile::Open(bool readOnly) {
  Close();
  try {
    // A storage that cannot be opened marks the file lost and raises code 37 with the file's name.
    storage_.Open(readOnly, false);
  } catch (const std::exception&) {
    lost_ = true;
    throw ENmbEngine::Fmt(37, {storage_.FileName()});
  }
  try {
    if (level_ < 4) throw std::runtime_error("index files below level 4");
    // The header lies in the first 4096 bytes. A storage that another open
    // of this index already reads with the tree's page size is read with that
    // size: switching it would have to give up the tiles cached for the
    // other open.
    const int shared = storage_.GetPageSize();
    // The shared page size is kept only if it is a multiple of 4096, at least 4096, and the file
    // holds one whole page of it. Otherwise page 0 is read at 4096 bytes.
    if (shared < idx::kFirstReadPageSize || shared % idx::kFirstReadPageSize != 0 || storage_.GetSize() < shared)
      storage_.SetPageSize(idx::kFirstReadPageSize);
    if (storage_.PageCount() < 1) throw std::runtime_error("no header page");
    std::vector<uint8_t> page0(idx::kFirstReadPageSize);
    {
      auto site = storage_.ReadPage(0);
      // The header is copied out so that the page handle is released before the tree opens the
      // same storage.
      std::memcpy(page0.data(), site->Memory(), page0.size());
    }
    TNmbIndexHeaderInfo info;
    std::string why = NmbReadIndexHeader(page0, info);
    if (!why.empty()) throw std::runtime_error(why);
    if (info.TableLevel != level_) throw std::runtime_error("index of another table level");
    def_ = info.Def;
    // With a schema set, the stored definition must also pass the check against the table's
    // columns.
    if (schema_ && !def_.Check(level_, schema_.get()).empty()) throw std::runtime_error("definition and table differ");
    keys_ = schema_ ? std::make_unique<TNmbIndexKeyInfo>(def_, *schema_, level_)
                    : std::make_unique<TNmbIndexKeyInfo>(def_, level_);
    // The tree kind follows the magic, not UsesBPlusTree, so a file keeps the tree it was created
    // with.
    MakeTree(info.BPlus);
    tree_->Open(keys_.get());
    if (bplus_ && tree_->GetPageSize() > idx::kMaxBPlusPageSize) throw std::runtime_error("B+ page size");
    if (storage_.PageCount() < tree_->PageCount()) throw std::runtime_error("file shorter than its tree");
    read_only_ = readOnly;
    lost_ = false;
  } catch (const std::exception&) {
    tree_.reset();
    lost_ = true;
    storage_.Close();
    throw ENmbEngine::Fmt(28, {name_});
  }
}

void TNmbIndexFile::Close() {
  // The work buffers are sized by IndSize(), so they are dropped and later rebuilt for the next
  // definition.
  work_.clear();
  if (tree_) {
    tree_->Close();
    tree_.reset();
  }
  // Each step checks its own state, so Close on a closed file does nothing.
  if (storage_.IsOpen()) storage_.Close();
}

void TNmbIndexFile::RequireOpen() const {
  if (!tree_) throw ENmbEngine::Fmt(91, {name_});
}

template <typename F>
auto TNmbIndexFile::Reading(F&& f) {
  RequireOpen();
  try {
    return f();
  } catch (const ENmbEngine& e) {
    if (PassThrough(e)) throw;
    throw ENmbEngine::Fmt(91, {name_});
  } catch (const std::exception&) {
    throw ENmbEngine::Fmt(91, {name_});
  }
}

template <typename F>
auto TNmbIndexFile::Writing(F&& f) {
  if (!tree_ || read_only_) throw ENmbEngine::Fmt(90, {});
  try {
    return f();
  } catch (const ENmbEngine& e) {
    if (PassThrough(e)) throw;
    throw ENmbEngine::Fmt(90, {});
  } catch (const std::exception&) {
    throw ENmbEngine::Fmt(90, {});
  }
}

void TNmbIndexFile::Flush() {
  // Unlike Writing, Flush returns quietly on a closed or read-only file.
  if (!tree_ || read_only_) return;
  Writing([&] {
    // Only a session that changed the index has anything to write; one that
    // did not may hold a tree older than the file (another process wrote
    // since), whose count and size must not go back into it.
    if (storage_.ModifiedBytes() == 0) return 0;
    WriteItemCount();
    // The file is cut to the tree's page count before the tree writes, so pages the tree freed at
    // the end are dropped.
    if (storage_.PageCount() > tree_->PageCount()) storage_.SetPageCount(tree_->PageCount());
    tree_->Flush();
    return 0;
  });
}

void TNmbIndexFile::Undo() {
  // Undo and Update change nothing on disk, so they run under Reading and also work on a read-only
  // file. On a closed file they do nothing.
  if (tree_)
    Reading([&] {
      tree_->Undo();
      return 0;
    });
}

void TNmbIndexFile::Update() {
  if (tree_)
    Reading([&] {
      tree_->Update();
      return 0;
    });
}

void TNmbIndexFile::UpdateDir() {
  if (tree_)
    Writing([&] {
      tree_->UpdateDir();
      return 0;
    });
}

// A closed file reports 0 items.
int64_t TNmbIndexFile::ItemCount() const { return tree_ ? tree_->ItemCount() : 0; }

std::vector<uint8_t>& TNmbIndexFile::GetWorkInfo(int i) {
  if (i < 0 || i >= idx::kWorkBuffers) throw std::out_of_range("work buffer");
  // All five buffers are allocated together at first use, each IndSize() bytes. The references
  // stay valid until Close clears them.
  if (work_.empty()) work_.assign(idx::kWorkBuffers, std::vector<uint8_t>(IndSize()));
  return work_[i];
}

bool TNmbIndexFile::Add_Index(std::span<const uint8_t> item, bool keysChecked) {
  // The size checks run before Writing. A B-tree accepts only items of exactly IndSize() bytes; a
  // B+ tree accepts any size up to that.
  if (item.size() > static_cast<size_t>(IndSize())) throw ENmbEngine::Fmt(11, {name_});
  if (!bplus_ && item.size() != static_cast<size_t>(IndSize())) throw ENmbEngine::Fmt(90, {});
  return Writing([&] {
    if (MustBeUnique() && !keysChecked) {
      std::vector<uint8_t>& found = unique_probe_;
      // A search that compares only the keys can answer 0 with a neighbouring item, so the keys of
      // the item found are compared again before the insert is refused.
      if (tree_->Find(item, found, kNmbCmpKeysOnly) == 0 && keys_->Compare(found, item, kNmbCmpKeysOnly) == 0)
        return false;
    }
    // Insert itself refuses an item equal in full, which covers non-unique indexes. The count is
    // written only when an item was added.
    bool added = tree_->Insert(item);
    if (added) WriteItemCount();
    return added;
  });
}

bool TNmbIndexFile::Loesche_Index(std::span<const uint8_t> item) {
  return Writing([&] {
    bool gone = tree_->Delete(item);
    // The count is written only when an item was removed.
    if (gone) WriteItemCount();
    return gone;
  });
}

int TNmbIndexFile::Suche_Index(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options) {
  return Reading([&] { return tree_->Find(item, out, options); });
}

int TNmbIndexFile::Erster_Index(std::vector<uint8_t>& out) {
  return Reading([&] { return tree_->FindFirst(out); });
}

int TNmbIndexFile::Letzter_Index(std::vector<uint8_t>& out) {
  return Reading([&] { return tree_->FindLast(out); });
}

int TNmbIndexFile::Naechster_Index(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options) {
  return Reading([&] { return tree_->FindNext(item, out, options); });
}

int TNmbIndexFile::Vorheriger_Index(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options) {
  return Reading([&] { return tree_->FindPrev(item, out, options); });
}

void TNmbIndexFile::Clear_Index() {
  Writing([&] {
    tree_->Clear();
    WriteItemCount();
    return 0;
  });
}

int64_t TNmbIndexFile::BulkInsert(int64_t count, const TNmbIndexProgress& progress, const TNmbIndexGetItem& getItem) {
  // Example: count 2500 reports progress at 0, 1000, 2000 and 2500; with count 0 it reports (0, 0)
  // twice.
  std::vector<uint8_t> buf(IndSize());
  int64_t added = 0;
  if (progress) progress(0, count);
  for (int64_t i = 0; i < count; ++i) {
    size_t n = getItem(i, buf.data());
    if (Add_Index(std::span<const uint8_t>(buf.data(), std::min(n, buf.size())))) ++added;
    if (progress && (i + 1) % idx::kProgressStep == 0) progress(i + 1, count);
  }
  if (progress) progress(count, count);
  return added;
}

int64_t TNmbIndexFile::BuildBySort(int64_t count, const TNmbIndexProgress& progress, const TNmbIndexGetItem& getItem,
                                   TkxFileSystem* spillFs, size_t sortBuffer) {
  RequireOpen();
  // The sorter's order compares whole items, so items with equal keys end up next to each other
  // and are easy to skip.
  TNmbSorter sorter(spillFs, sortBuffer);  // removes its run files on every path
  const TNmbIndexKeyInfo* keys = keys_.get();
  sorter.SetOrder([keys](std::span<const uint8_t> a, std::span<const uint8_t> b) { return keys->Compare(a, b) < 0; });
  std::vector<uint8_t> buf(IndSize());
  try {
    for (int64_t i = 0; i < count; ++i) {
      size_t n = getItem(i, buf.data());
      sorter.ToSort(std::span<const uint8_t>(buf.data(), std::min(n, buf.size())));
    }
    sorter.SortStart();
  } catch (const ENmbEngine&) {
    throw;
  } catch (const std::exception&) {
    throw ENmbEngine::Fmt(90, {});
  }
  // An empty tree is loaded bottom-up from the sorted items. Equal items, or
  // items with equal keys in an index that must be unique, follow each other
  // in the sorted order: the first stays and the others are skipped, as
  // inserting them one by one would.
  if (tree_->Height() == 0 && !read_only_) {
    // A unique index skips items whose keys equal the previous item's; any other index skips only
    // items that are equal in full.
    const uint8_t sameWhen = MustBeUnique() ? kNmbCmpKeysOnly : 0;
    std::vector<uint8_t> prev;
    int64_t done = 0;
    bool any = false, started = false;
    const int64_t loaded = Writing([&] {
      return tree_->LoadSorted([&](std::vector<uint8_t>& item) {
        // The start of progress is reported on the first call only, because LoadSorted may call
        // back many times.
        if (!started && progress) progress(0, count);
        started = true;
        for (;;) {
          // The sorter holds exactly `count` items, so the load ends once `done` reaches it.
          if (done == count) return false;
          if (sorter.FromSort(item) < 0) throw ENmbEngine::Fmt(90, {});  // a run file failed its checks
          ++done;
          if (progress && done % idx::kProgressStep == 0) progress(done, count);
          if (item.size() > static_cast<size_t>(IndSize())) throw ENmbEngine::Fmt(11, {name_});
          if (any && keys_->Compare(prev, item, sameWhen) == 0) continue;
          prev = item;
          any = true;
          return true;
        }
      });
    });
    // A negative answer from LoadSorted leads to the one-by-one path below, which takes its items
    // from the sorter.
    if (loaded >= 0) {
      Writing([&] {
        WriteItemCount();
        return 0;
      });
      if (progress) progress(count, count);
      return loaded;
    }
  }
  // The record index is ignored: each call takes the next item in sorted order, and Add_Index
  // drops duplicates and, in a unique index, equal keys.
  return BulkInsert(count, progress, [&](int64_t, uint8_t* out) -> size_t {
    int n = sorter.FromSort(buf);
    if (n < 0) throw ENmbEngine::Fmt(90, {});  // a run file failed its checks
    std::memcpy(out, buf.data(), static_cast<size_t>(n));
    return static_cast<size_t>(n);
  });
}

}  // namespace nmb
