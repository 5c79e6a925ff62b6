// The commit record of a transaction over several tables: the one file
// whose appearance commits all of them at once.
//
// Each table of a transaction keeps its own journal; erasing a journal
// commits that table. Erasing several journals one after another is not
// atomic, so a transaction that wrote to more than one table commits like
// this:
//   1. every table is flushed (and, with deep flush, synced);
//   2. the commit record appears under its name, complete (written under a
//      private name, synced with deep flush, then renamed);
//   3. each table's redo log and journal are erased;
//   4. the commit record is deleted.
// Every journal of the transaction names the record and the transaction's
// id (NmbJournal.h). A session that finds a dead writer's journal whose
// record exists, is whole and lists that journal with the same id knows the
// transaction committed: it erases the journal instead of putting it back.
// A kill before step 2 rolls every table back, after it none.
//
// Layout (little-endian):
//
// | size | field                                              |
// |------|----------------------------------------------------|
// | 4    | uint32 magic 0x434D424E                            |
// | 4    | uint32 version 1                                   |
// | 8    | int64 transaction id                               |
// | 4    | uint32 count of journals                           |
// | ...  | per journal: uint16 n, then n bytes of its path    |
// | 4    | uint32 FNV-1a hash of every byte before it         |
//
// A file that is short, has another magic or version, or fails its hash is
// no commit record (a crash cannot leave one, since it appears by rename;
// anything else there commits nothing).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kxFileSystem.h"

namespace nmb {

struct TNmbCommitRecord {
  int64_t TransactionId = 0;
  std::vector<std::string> Journals;  // as the journals' file system expands them
};

// The record's name for a transaction, in `dir` (ending with "/").
std::string NmbCommitRecordName(const std::string& dir, int64_t transactionId);

// Writes `record` under `path` as described above. 0, or -3 when it could
// not be written (nothing is left under `path` then).
int NmbWriteCommitRecord(TkxFileSystem& fs, const std::string& path, const TNmbCommitRecord& record, bool deep);

// Reads the record at `path`: false when there is none or it is not whole.
bool NmbReadCommitRecord(TkxFileSystem& fs, const std::string& path, TNmbCommitRecord& record);

// True when the record at `path` commits the journal `journal` (expanded
// name) of transaction `transactionId`.
bool NmbCommitRecordCommits(TkxFileSystem& fs, const std::string& path, int64_t transactionId,
                            const std::string& journal);

// Deletes the record at `path` once none of the journals it lists is left
// (or it is no whole record: it commits nothing). A journal of a later
// transaction under a listed name keeps it a while longer; it commits only
// its own transaction's journals.
void NmbDropSpentCommitRecord(TkxFileSystem& fs, const std::string& path);

}  // namespace nmb
