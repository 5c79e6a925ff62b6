// Stub bodies until each group is built.
#include "NmbBaseTable.h"

#include "NmbServices.h"

namespace nmb {

// A single evaluator pointer for the whole process, returned by reference so that callers can both
// read and set it. The function-local static starts as nullptr and is initialized once, on the
// first call.
TNmbTableEvaluator*& NmbTableEvaluator() {
  static TNmbTableEvaluator* e = nullptr;
  return e;
}

struct TNmbBaseTable::TImpl {};

// Keeps a reference to the services object, so the services object must outlive the table. relIdx
// is the number of the relation slot this table occupies.
TNmbBaseTable::TNmbBaseTable(TNmbServices& services, int16_t relIdx) : services_(services), rel_idx_(relIdx) {}
TNmbBaseTable::~TNmbBaseTable() = default;

std::string TNmbBaseTable::Name() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
void TNmbBaseTable::SetFileName(const std::string& fileName) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int TNmbBaseTable::Level() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
bool TNmbBaseTable::IsRelTable() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int32_t TNmbBaseTable::Capacity() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
TkxFileSystem* TNmbBaseTable::FileSystem() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::CreateFiles(const std::string& fileName, std::unique_ptr<TNmbTableSchema> schema,
                                   int32_t capacity, uint8_t encryption,
                                   const std::vector<TNmbNewIndexDef>& userIndexes) {
  throw ENmbEngine(nmbErrNotSupported, "not built yet");
}
int16_t TNmbBaseTable::Open(bool force) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::Setup(bool force) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::Close() { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
bool TNmbBaseTable::GetActive() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
std::vector<std::string> TNmbBaseTable::GetFileNames() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::Flush() { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::Rename(const std::string& newName) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
// The accessor uses this count as its fast record count. It also compares it with its counting
// limit before walking a filtered or ranged path.
int32_t TNmbBaseTable::RecordCount() { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
// The accessor sizes its current, work and original buffers from this value, treating a negative
// size as 0. NmbGetFieldText and NmbSetFieldText use it as the length of the record span they pass
// to the column's data type.
int32_t TNmbBaseTable::GetRecordSize() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
// The accessor treats a result of -nmbErrRecordNotFound as "no such record". Any other negative
// result is an error that it raises.
int16_t TNmbBaseTable::ReadRecord(int32_t recNo, uint8_t* recBuffer) {
  throw ENmbEngine(nmbErrNotSupported, "not built yet");
}
// The accessor's record-number walk takes a positive result as the next record. Any result of 0 or
// below ends the walk.
int32_t TNmbBaseTable::GetFirstRecordNo() { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int32_t TNmbBaseTable::GetNextRecordNo(int32_t recNo) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int32_t TNmbBaseTable::GetPrevRecordNo(int32_t recNo) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int32_t TNmbBaseTable::GetLastRecordNo() { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
// Append calls this with preset true on a fresh buffer, before any formulas run.
int16_t TNmbBaseTable::InitRecord(uint8_t* recBuffer, bool preset) {
  throw ENmbEngine(nmbErrNotSupported, "not built yet");
}
int32_t TNmbBaseTable::ClearDat() { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
// Post takes the result as the new record's number. Afterwards it reads the record ID back from
// the same buffer to compare it with the ID reserved at Append.
int32_t TNmbBaseTable::AppendRecord(uint8_t* recBuffer, const TNmbPendingBlobs& blobs) {
  throw ENmbEngine(nmbErrNotSupported, "not built yet");
}
// Post passes the edited image, the image read at Edit, the pending blobs and the record number,
// all while holding an upgrade lock.
int16_t TNmbBaseTable::ReplaceRecord(uint8_t* recBuffer, const uint8_t* origRecBuffer, const TNmbPendingBlobs& blobs,
                                     int32_t recNo) {
  throw ENmbEngine(nmbErrNotSupported, "not built yet");
}
int16_t TNmbBaseTable::DeleteRecord(const uint8_t* recBuffer, int32_t recNo) {
  throw ENmbEngine(nmbErrNotSupported, "not built yet");
}
// `purposes` is a set of flags. Append passes initialization, appending and updating. Posting an
// append passes appending and updating. Posting an edit passes only updating.
int16_t TNmbBaseTable::BerechneFormeln(uint8_t* record, int purposes) {
  throw ENmbEngine(nmbErrNotSupported, "not built yet");
}
// `columnNo` is 1-based: NmbGetFieldText passes c + 1 for its 0-based column. A negative result is
// raised as an error already recorded in LastError.
int16_t TNmbBaseTable::ReadBlobValue(const uint8_t* recBuffer, int columnNo, std::string& value) {
  throw ENmbEngine(nmbErrNotSupported, "not built yet");
}
int16_t TNmbBaseTable::SetAutoNum(uint8_t* recBuffer) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::AdjustRecordId(const uint8_t* recBuffer) {
  throw ENmbEngine(nmbErrNotSupported, "not built yet");
}
// The accessor calls this to give back the ID reserved at Append. It does so on Cancel, and on
// Post when the appended record received a lower ID.
int16_t TNmbBaseTable::CancelAutoNum(int32_t recordId) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::SetNextRecordId(int32_t value) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int32_t TNmbBaseTable::ReadNextRecordId() { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::RecalcAutoInc() { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::BeginRead(bool wait) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::EndRead() { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::BeginUpgrade(bool wait) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::EndUpgrade() { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::BeginWrite(bool wait) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::EndWrite() { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::BeginExclusive() { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::EndExclusive() { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int32_t TNmbBaseTable::CountReadLocks() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int32_t TNmbBaseTable::CountUpgradeLocks() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int32_t TNmbBaseTable::CountWriteLocks() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int32_t TNmbBaseTable::CountExclusiveLocks() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int32_t TNmbBaseTable::CountEditLocks() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
TNmbTableLockType TNmbBaseTable::PhysicalLock() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
void TNmbBaseTable::CheckDeferredUnlock(uint64_t tickMs) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::GetUsage(TNmbTableUsage& usage) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
// Edit passes the accessor itself as `excluded`. Each successful CheckEdit there is matched by
// EndEdit on the same record number, from Post, from Cancel, or from Edit itself when its read
// fails.
int16_t TNmbBaseTable::CheckEdit(int32_t recNo, const TNmbTableListener* excluded) {
  throw ENmbEngine(nmbErrNotSupported, "not built yet");
}
int16_t TNmbBaseTable::EndEdit(int32_t recNo) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::SwitchEdit(int32_t recNoFrom, int32_t recNoTo) {
  throw ENmbEngine(nmbErrNotSupported, "not built yet");
}
int16_t TNmbBaseTable::ActivateEditLocks(bool value) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::CheckUpdate() { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::UpdateTable(int64_t tableChangeCount, int32_t recordCount, int16_t indexCount) {
  throw ENmbEngine(nmbErrNotSupported, "not built yet");
}
int16_t TNmbBaseTable::CommitModifications() { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int16_t TNmbBaseTable::UndoModifications() { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
// The accessor registers itself here in its constructor and removes itself through RemoveListener
// in its destructor. In between, it receives the replace, delete and move notifications.
void TNmbBaseTable::AddListener(TNmbTableListener* listener) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
void TNmbBaseTable::RemoveListener(TNmbTableListener* listener) {
  throw ENmbEngine(nmbErrNotSupported, "not built yet");
}
int16_t TNmbBaseTable::DeleteIndex(const std::string& indexName) {
  throw ENmbEngine(nmbErrNotSupported, "not built yet");
}
int TNmbBaseTable::FindIndex(const std::string& indexName) const {
  throw ENmbEngine(nmbErrNotSupported, "not built yet");
}
// SetAccess accepts index numbers from 0 to IndexCount() - 1 and refuses any other number as
// invalid.
int TNmbBaseTable::IndexCount() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
std::string TNmbBaseTable::IndexName(int indexNo) const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
std::string TNmbBaseTable::IndexFileName(int indexNo) const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
std::string TNmbBaseTable::IndexSpec(int indexNo, bool readable) const {
  throw ENmbEngine(nmbErrNotSupported, "not built yet");
}
bool TNmbBaseTable::IndexIsPrimary(int indexNo) const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
bool TNmbBaseTable::IndexIsUnique(int indexNo) const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
bool TNmbBaseTable::IndexIsSystem(int indexNo) const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
// The accessor raises kAccErrIndexCorrupt, naming the index, when this returns null.
TNmbIndexFile* TNmbBaseTable::OpenIndex(int indexNo) { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int TNmbBaseTable::RecordIdIndexNo() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
int TNmbBaseTable::IdIndexNo() const { throw ENmbEngine(nmbErrNotSupported, "not built yet"); }
}  // namespace nmb
