// The engine's two message tables, in one place for every layer.
//
// Engine codes (1 to 191) identify a failure inside the engine and carry a
// message template with "%s"/"%d" placeholders. API result codes are what a
// session operation returns at the boundary to the components (0 or positive
// for success, negative for failure), each with a fixed message.
//
// Both tables live in the storage layer, the lowest one, because every layer
// raises engine codes; see docs/ARCHITECTURE.md.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nmb {

struct TNmbApiMessage {
  int16_t Code;
  const char* Message;
};

struct TNmbEngineTemplate {
  int16_t Code;
  const char* Template;
};

// The lowest and highest engine codes with a message slot.
constexpr int kNmbFirstEngineCode = 1;
constexpr int kNmbLastEngineCode = 191;

// Code of an error that has already been recorded; recording it changes nothing.
constexpr int kNmbErrAlreadyRecorded = 9999;

// The template of an engine code; empty for a code without one.
const std::string& NmbEngineTemplate(int code);

// The message of an API result code; "Unknown error" for a code not in the table.
std::string_view NmbApiMessage(int apiCode);

// The whole API table (67 entries, the default entry first).
std::span<const TNmbApiMessage> NmbApiMessages();

// Engine codes used by name in the code.
enum TNmbEngineCode : int16_t {
  nmbErrCannotOpenFile = 1,
  nmbErrReadFile = 2,
  nmbErrWriteFile = 3,
  nmbErrRecordNotFound = 19,
  nmbErrInvalidFileName = 26,
  nmbErrCannotOpenMemo = 31,
  nmbErrFileNotFound = 37,
  nmbErrInvalidCredentials = 38,
  nmbErrTooManyColumns = 59,
  nmbErrAlreadyExists = 72,
  nmbErrTooManyTables = 94,
  nmbErrCannotOpenBlob = 111,
  nmbErrMemoDamaged = 112,
  nmbErrBlobDamaged = 113,
  nmbErrNotSupportedAtLevel = 117,
  nmbErrException = 123,
  nmbErrOldVersion = 124,
  nmbErrFileInUse = 130,
  nmbErrHeaderCorrupt = 134,
  nmbErrBlockStorageFull = 156,
  nmbErrCapacityReached = 171,
  nmbErrLockFileInvalid = 185,
  nmbErrNotSupported = 187,
  nmbErrRelativePath = 191,
};

// API result codes used by name in the code.
enum TNmbApiCode : int16_t {
  nmbApiOk = 0,
  nmbApiCannotOpenTable = -1,
  nmbApiOutOfMemory = -2,
  nmbApiWrongPassword = -12,
  nmbApiCouldNotCreateTable = -14,
  nmbApiCouldNotDeleteTable = -51,
  nmbApiCouldNotCreateSession = -53,
  nmbApiFileExists = -54,
  nmbApiDatabaseNotFound = -58,
  nmbApiTransaction = -63,
  nmbApiEngineError = -100,
  nmbApiInvalidTableHandle = -101,
  nmbApiException = -102,
  nmbApiInvalidStatement = -104,
  nmbApiInvalidSession = -105,
  nmbApiUnspecified = -203,
};

}  // namespace nmb
