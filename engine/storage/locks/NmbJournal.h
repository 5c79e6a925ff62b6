// The journal of a table's running transaction: the bytes its record files
// held when the transaction began, for every part of them it overwrote.
//
// A transaction changes a table's data, memo and blob files in the page
// cache and writes them out only now and then (a commit, a lock given up, a
// cache that overflows). Before any such write reaches a file, the journal
// keeps the old bytes of every tile that write overwrites or cuts away, the
// first time in the transaction that it does. So at any moment, also in the
// middle of a write, the files as they were when the transaction began are
// the files now with the journal put back over them, cut to their sizes at
// the start. A session that finds the journal of a dead writer puts it back
// (Restore) and so undoes the whole transaction, however much of it was
// written; the table then rebuilds its indexes from the records.
//
// Layout (little-endian): an 8-byte header, uint32 magic 0x4A424D4E and
// uint32 version 1, then records:
//
// | size | field                                                          |
// |------|----------------------------------------------------------------|
// | 1    | kind: 1 file (its size at the start), 2 tile (its old bytes),  |
// |      | 3 transaction (first, when present)                            |
// | 1    | the file's role, as the table numbers its files (kind 3: 0)    |
// | 8    | int64: the file's size (kind 1), the tile number (kind 2) or   |
// |      | the transaction's id (kind 3)                                  |
// | 4    | uint32 n: payload length (kind 1: 0; kind 2: at most 8192;     |
// |      | kind 3: the length of the commit record's name)                |
// | n    | payload: the tile's bytes as the file held them; for kind 3    |
// |      | the name of the transaction's commit record (NmbCommitRecord.h)|
// | 4    | uint32 FNV-1a hash of the record's bytes before this field     |
//
// A restore reads the records up to a torn tail (a record cut short by the
// end of the file, or a last record that fails its hash): the records of one
// write go to the journal with one write, before the file writes they
// protect, so a record torn by a kill (or, with deep flush, by a power loss
// before the journal was synced) protects a tile that was never written. Ownership as for the redo log
// (NmbOwnedFile.h).
//
// Thread-safety: the page manager calls KeepTiles under its lock, possibly
// from another session's flush of the same file; the journal's own state is
// guarded by its mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "NmbPageMan.h"
#include "kxFileSystem.h"

namespace nmb {

std::string NmbJournalExt(int tableLevel, bool isRel);

class TNmbJournal final : public TNmbTileKeeper {
 public:
  // `tableName` is the base name without extension. With `deep`, the
  // journal is synced to the device before the files it protects are
  // written. `fs` must outlive the object.
  TNmbJournal(TkxFileSystem* fs, const std::string& tableName, int tableLevel, bool isRel, bool deep);
  ~TNmbJournal() override;
  TNmbJournal(const TNmbJournal&) = delete;
  TNmbJournal& operator=(const TNmbJournal&) = delete;

  // Creates the journal and owns it. 0, or negated: -72 a journal exists
  // (put it back first), -115 it cannot be created, -3 the header cannot be
  // written.
  int NewFile();
  // Opens a journal left behind, for Restore, and owns it. 0, or negated:
  // -37 none there, -130 its writer lives, -1 it cannot be opened or is no
  // journal.
  int Open();
  bool IsOpen() const { return handle_ >= 0; }
  // Detaches every file and closes the journal; the file stays.
  void Close();
  // Detaches every file, then deletes the journal: the end of a transaction.
  // 0, or -3 when it could not be deleted.
  int Erase();

  // Names the transaction and its commit record: written before anything
  // is attached. Raises ENmbPageManager when the journal cannot be written.
  void SetTransaction(int64_t id, const std::string& commitRecord);
  // The transaction record of a journal opened with Open: false when it has
  // none (or it cannot be read).
  bool ReadTransaction(int64_t& id, std::string& commitRecord);

  // Starts keeping the old bytes of `storage`'s file under `role`; its size
  // now is the size a restore gives back. The storage must have nothing
  // unwritten. Raises ENmbPageManager when the journal cannot be written.
  void Attach(int role, TNmbClientStorage& storage);
  void DetachAll();

  // Puts the kept bytes back into the files and gives each file its size at
  // the start. `file(role)` gives the open storage of a role, or null when
  // the table has no such file (its records are passed over). The caller
  // then drops the storages' cached tiles. Raises ENmbEngine 52 when the
  // journal is damaged (a record with a wrong hash before the last, a tile
  // outside its file's size at the start), before changing any file, and 3
  // when a file cannot be written.
  void Restore(const std::function<TNmbClientStorage*(int role)>& file);

  const std::string& FileName() const { return name_; }

  void KeepTiles(int storageHdl, TkxFileSystem& fs, TkxHandle h, const std::vector<int64_t>& tiles) override;

 private:
  struct TKept {
    int Role = 0;
    TNmbClientStorage* Storage = nullptr;
    int64_t StartSize = 0;
    std::vector<bool> Saved;  // by tile number, below the start size
  };
  // Appends `records` at the end of the journal (synced when deep).
  void Append(const std::vector<uint8_t>& records);

  TkxFileSystem* fs_;
  std::string name_;
  bool deep_;
  TkxHandle handle_ = kxInvalidHandle;
  std::mutex mu_;
  int64_t end_ = 0;
  std::vector<TKept> kept_;
};

}  // namespace nmb
