// Reading the header of a heap data file of levels 2 to 4 (layout in
// NmbOldHeaderFormat.h) into the same stored schema that levels 5 and 6
// keep in their schema block.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "NmbSchemaBlock.h"

namespace nmb {

struct TNmbOldHeader {
  int Level = 0;
  int32_t RecordCount = 0;
  std::vector<std::string> IndexNames;
  TNmbStoredSchema Schema;
  bool HasRecordId = false;
  int32_t NextRecordId = 0;  // when HasRecordId: stored in the 4 bytes before FirstRecord
  int64_t FirstRecord = 0;   // where the header ends
};

// Copies `count` bytes at `offset` of the file into `dest`; the reader calls
// it only for ranges inside the file size it was given.
using TNmbReadAt = std::function<void(int64_t offset, void* dest, int count)>;

// Parses the header of a file of `fileSize` bytes. Every count, length and
// size is checked against the file before it is used; the parsed schema
// passes the checks of a written one and the records fit the file.
// sfCredentials: the level-4 check string does not match the header;
// sfPassword: a password is stored.
TNmbSchemaFault NmbReadOldHeader(const TNmbReadAt& read, int64_t fileSize, TNmbOldHeader& out,
                                 std::string* detail = nullptr);

}  // namespace nmb
