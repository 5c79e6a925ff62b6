// TNmbBPlusDataFile: the data file of level 6 whose records are the items of
// a B+ tree keyed by record id (layout in NmbBPlusDataFileFormat.h).
//
// Records are addressed by their record id, the int32 in the first 4 bytes of
// the record (the RecordId column, which must come first): InsertRecord
// returns the id of the record inserted, and every other operation takes an
// id where the heap file takes a record number. Ids are unique and not
// negative; the walk (GetFirst/Next/Prev/LastRecordNo) visits them in
// ascending order. Deleting leaves no hole to fill (CanDelete is true).
//
// Damage: every value read is checked, the first page's fields here and the
// tree's header and pages by the tree. A failed check of the first page or
// schema is reported as a corrupt header (134); damage the tree finds as the
// read error of this file (2) followed by what was wrong. A walk that meets
// damage records the error and ends with kNmbNoRecord, so that no loop over
// the records can run forever on a damaged file.
//
// Encryption is not built: a file asking for a cipher is refused (187).
#pragma once

#include <memory>

#include "NmbBPlusDataFileFormat.h"
#include "NmbBPlusTree.h"
#include "NmbDataFile.h"

namespace nmb {

class TNmbBPlusDataFile : public TNmbDataFile {
 public:
  using TNmbDataFile::TNmbDataFile;
  ~TNmbBPlusDataFile() override;

  int16_t Open(bool readOnly, bool exclusive, const std::string& password, TNmbStoredSchema& schema) override;
  // Only level 6; the first column must be a RecordId column without null
  // indicator, and a record at most kNmbBPlusMaxRecordSize bytes.
  int16_t NewFile(int level, uint8_t encryption, const TNmbStoredSchema& schema,
                  const std::vector<std::string>& indexNames, int32_t firstRecordId) override;
  void Close() override;

  int16_t Clear() override;
  int16_t Invalidate() override;
  bool CanAppend() const override { return RecordCount() < kNmbMaxRecordCount; }
  bool CanDelete() const override { return true; }
  int32_t GetFirstRecordNo() override;
  // The first id greater / the last id less than `recNo`, which need not be
  // a record's (so a walk goes on past a record deleted meanwhile).
  int32_t GetNextRecordNo(int32_t recNo) override;
  int32_t GetPrevRecordNo(int32_t recNo) override;
  int32_t GetLastRecordNo() override;
  int16_t ReadRecord(int32_t recNo, uint8_t* buffer) override;
  // Replaces the record `recNo`; the id in `buffer` must be `recNo` (else 49).
  int16_t WriteRecord(int32_t recNo, const uint8_t* buffer) override;
  // Inserts the record under the id in its first 4 bytes, which must not be
  // negative nor already taken (else 43 or 30); returns that id.
  int32_t InsertRecord(const uint8_t* buffer) override;
  int16_t DeleteRecord(int32_t recNo) override;
  int64_t RecordCount() const override { return tree_ ? tree_->ItemCount() : 0; }
  int16_t Truncate() override;
  // Drops unflushed changes, then re-reads the tree header and the next id.
  void Undo() override;

  // The tree, for tools that show its header. Null while closed.
  const TNmbBPlusTree* Tree() const { return tree_.get(); }

 protected:
  int64_t NextRecordIdOffset() const override { return kNmbBpOffNextRecordId; }
  int64_t IndexNamesOffset() const override { return kNmbBpOffIndexNames; }

 private:
  // Runs `f` like Guard, reporting damage the tree finds under this file's name.
  template <typename F>
  auto Run(bool write, F&& f) -> decltype(f());
  int16_t TreeDamaged(const std::string& detail);
  int16_t NotFound() { return Record(nmbErrRecordNotFound, {}); }
  // The id of the item in found_, which must have the record size and a
  // record id that is not negative; false after recording the damage.
  bool FoundId(int32_t& id);

  std::unique_ptr<TNmbBPlusTree> tree_;
  std::string id_column_;       // name of the RecordId column, for messages
  std::vector<uint8_t> found_;  // the item the last find copied
  // found_ is record walk_id_ as the tree held it at change count
  // walk_changes_: reading that record right after a walk step needs no
  // search. -1 when found_ is not such a record.
  int32_t walk_id_ = -1;
  uint64_t walk_changes_ = 0;
  bool WalkedTo(int32_t id) const { return id >= 0 && id == walk_id_ && tree_->ChangeCount() == walk_changes_; }
  void RememberWalk(int32_t id) {
    walk_id_ = id;
    walk_changes_ = tree_->ChangeCount();
  }
};

}  // namespace nmb
