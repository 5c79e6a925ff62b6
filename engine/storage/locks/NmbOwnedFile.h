// Files that one session owns while it writes them and that another session
// may take over only after the owner died: a table's redo log and journal.
//
// The owner holds kNmbRedoOwnerLockByte range-locked (and the file open)
// from creating or opening the file until it closes or erases it. Opening
// refuses a file whose byte is held, so a living writer's file is never
// taken for a dead one's; erasing deletes the file while the byte is still
// held.
#pragma once

#include <string>

#include "kxFileSystem.h"

namespace nmb {

// Both owned files (redo log and journal) start with an 8-byte header; a
// shorter one was cut off while it was being made.
constexpr int64_t kNmbOwnedFileHeaderSize = 8;

// Creates `name` (which must not exist) and takes ownership. 0, or negated:
// -72 the file exists, -115 it cannot be created or locked.
int NmbCreateOwnedFile(TkxFileSystem& fs, const std::string& name, TkxHandle& h);
// Opens an existing file for reading and writing and takes ownership. 0, or
// negated: -37 missing, -130 a living owner holds it, -1 cannot be opened.
int NmbOpenOwnedFile(TkxFileSystem& fs, const std::string& name, TkxHandle& h);
// Deletes the file while still owning it, then closes `h` (which may be
// invalid: the file is then deleted only when it exists). 0, or -3 when the
// file could not be deleted.
int NmbEraseOwnedFile(TkxFileSystem& fs, const std::string& name, TkxHandle& h);
// Closes `h` when valid; ownership goes with the handle.
void NmbCloseOwnedFile(TkxFileSystem& fs, TkxHandle& h);
// Whether `name` exists and nobody owns it (its writer died).
bool NmbOwnedFileOrphaned(TkxFileSystem& fs, const std::string& name);
// Deletes `name` when nobody owns it and it is shorter than its header: a
// writer was killed while it made the file, so nothing was kept in it yet.
void NmbDropHeadlessOwnedFile(TkxFileSystem& fs, const std::string& name);

}  // namespace nmb
