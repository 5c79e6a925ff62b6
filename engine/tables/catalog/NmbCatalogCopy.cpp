// The catalog's temporary tables, record copying, restructuring,
// transactions, lock groups, checking and computed system tables.
#include <algorithm>
#include <cstring>
#include <random>

#include "NmbCatalog.h"
#include "NmbCommitRecord.h"
#include "NmbDataValue.h"
#include "NmbMessages.h"
#include "NmbRecordValues.h"
#include "NmbServices.h"
#include "NmbText.h"
#include "NmbTypes.h"
#include "kxCompoundFile.h"

namespace nmb {

namespace {

// The rights that every write-side open in this file asks for. AlterTable opens with them to
// reopen the old table with write access, to open leftover tables so they can be deleted, and to
// open the new table.
constexpr uint16_t kAllRights = kNmbRightsWrite;

// Draws each of the n letters from 'a' to 'z' with a generator kept per thread and seeded once, so
// sessions on different threads never share generator state. With n = 8 it gives the eight-letter
// suffix of a temporary name.
std::string RandomLetters(int n) {
  static thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> d(0, 25);
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('a' + d(gen));
  return s;
}

// Replaces every "{old}" (ignoring case) in an index specification by "{new}".
std::string RenameInSpec(const std::string& spec, const std::string& oldName, const std::string& newName) {
  // Braces are copied as pairs, and the whole inner text is compared with oldName ignoring case.
  // With old "name" and new "FullName", "{Name};{Age}" becomes "{FullName};{Age}", but "{Name2}"
  // stays as it is. A "{" with no "}" after it is copied as an ordinary character.
  std::string out;
  size_t i = 0;
  while (i < spec.size()) {
    if (spec[i] == '{') {
      size_t close = spec.find('}', i);
      if (close != std::string::npos) {
        std::string inner = spec.substr(i + 1, close - i - 1);
        out += '{';
        out += NmbSameText(inner, oldName) ? newName : inner;
        out += '}';
        i = close + 1;
        continue;
      }
    }
    out += spec[i++];
  }
  return out;
}

// The column names inside "{...}" of a specification.
std::vector<std::string> SpecColumns(const std::string& spec) {
  std::vector<std::string> names;
  // Each search starts just past the previous "{", so "{A}+{B}" gives A and B. A "{" with no
  // closing "}" ends the scan and is not listed.
  for (size_t i = spec.find('{'); i != std::string::npos; i = spec.find('{', i + 1)) {
    size_t close = spec.find('}', i);
    if (close == std::string::npos) break;
    names.push_back(spec.substr(i + 1, close - i - 1));
  }
  return names;
}

// Appends rows to a table through text values.
class TRowWriter {
 public:
  // The record buffer is sized once from the table's record size and reused for every row. Begin
  // must come before each row, because it drops the previous row's pending blobs and initialises
  // the buffer again. A failed init or append raises ENmbEngine::AlreadyRecorded, which the
  // caller's catch turns into a result.
  explicit TRowWriter(TNmbBaseTable& t) : t_(t), rec_(static_cast<size_t>(t.GetRecordSize())) {}
  TRowWriter& Begin() {
    blobs_.clear();
    if (int16_t r = t_.InitRecord(rec_.data(), true); r < 0) throw ENmbEngine::AlreadyRecorded();
    return *this;
  }
  TRowWriter& Set(int c, const std::optional<std::string>& text) {
    NmbSetFieldText(t_, rec_.data(), c, text, blobs_);
    return *this;
  }
  void Post() {
    if (t_.AppendRecord(rec_.data(), blobs_) < 0) throw ENmbEngine::AlreadyRecorded();
  }

 private:
  TNmbBaseTable& t_;
  std::vector<uint8_t> rec_;
  TNmbPendingBlobs blobs_;
};

}  // namespace

// ---- Temporary tables. ----

std::string TNmbCatalog::CalcTemporaryTableName(const std::string& baseName) const {
  // Tries baseName first, then baseName plus a random number below 100000000, until no open
  // relation has that name. Only open relations are checked, not files on disk. After 1000 draws
  // that all clash, the last name drawn is returned as it is.
  std::string name = baseName;
  std::mt19937 gen{std::random_device{}()};
  for (int i = 0; i < 1000 && FindRltnIdx(name) != 0; ++i) name = baseName + std::to_string(gen() % 100000000);
  return name;
}

int16_t TNmbCatalog::CreateTempWithPath(const std::string& tableName, std::unique_ptr<TNmbTableSchema> schema,
                                        std::string& pathOut) {
  // A candidate is tableName + "_" + eight letters + ".nmbt" in the private directory, for example
  // "CheckResults_" plus eight letters. A candidate is skipped when an open relation has that name
  // or the file exists. After 20 skipped draws the call fails with nmbErrAlreadyExists.
  std::unique_ptr<TNmbTableSchema> pending = std::move(schema);
  // A clash with an existing name draws a new one, a bounded number of times.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string name = tableName + "_" + RandomLetters(8);
    std::string path = services_.PrivateDir() + name + ".nmbt";
    if (FindRltnIdx(name) != 0 || services_.OSFileSystem->FileExists(path)) continue;
    // The schema goes into the first creation; a name clash after that is
    // not retried, since creation consumed it.
    if (!pending) break;
    // This table object only writes the files and is gone when the function returns; the caller
    // opens the file again by its path.
    TNmbBaseTable table(services_, 0);
    // A temporary table lives only as long as this session: it is not synced.
    table.SetTemporary(true);
    int16_t r = table.CreateFiles(path, std::move(pending), 1000000, 0, {});
    if (r < 0) return r;
    pathOut = path;
    return 0;
  }
  return Fail(nmbErrAlreadyExists, {services_.PrivateDir() + tableName});
}

int16_t TNmbCatalog::CreateAndOpenTempTable(const std::string& tableName, std::unique_ptr<TNmbTableSchema> schema) {
  try {
    std::string path;
    int16_t r = CreateTempWithPath(tableName, std::move(schema), path);
    if (r < 0) return r;
    // The table is opened with append, index and exclusive rights, not forced, as internal and as
    // temporary, so its files go when it closes. If the open fails, the file just created is
    // deleted and -60 is returned.
    int16_t idx = OpenTable(path, {}, kNmbRightAppend | kNmbRightIndex | kNmbRightExclusive, false, false, true, true);
    if (idx < 0) {
      TkxFileSystem* fs = FileSystemFor(path);
      fs->DeleteFile(path);
      fs->GetLastError();
      return -60;
    }
    return idx;
  } catch (const ENmbEngine& e) {
    return Fail(e);
  }
}

namespace {

// Whether a table of schema `a` stores the same records as one of `b`: the
// same columns in the same order, of the same types, sizes and options.
bool SameColumns(const TNmbTableSchema& a, const TNmbTableSchema& b) {
  // Levels and column counts are compared first. Names are then compared exactly, with case, so a
  // column renamed only in case makes the schemas differ.
  if (a.Level() != b.Level() || a.Columns.GetCount() != b.Columns.GetCount()) return false;
  for (int i = 0; i < a.Columns.GetCount(); ++i) {
    const TNmbColumnDef& x = a.Columns.GetColumnDef(i);
    const TNmbColumnDef& y = b.Columns.GetColumnDef(i);
    if (x.DataType != y.DataType || x.Size != y.Size || x.Options != y.Options || x.Name != y.Name ||
        x.CalculationSource() != y.CalculationSource())
      return false;
  }
  return true;
}

}  // namespace

// Each test here keeps out a table a new query could not reuse as its empty result: a slot that is
// not a base table, a table that is not temporary or not active, one without a schema, one that
// someone still retains, or one with an index of its own.
bool TNmbCatalog::ParkResultTable(int16_t idx) {
  TNmbBaseTable* t = GetBaseTable(idx);
  // A table a cursor gave an index of its own is not the plain result a new
  // query expects.
  if (!t || !t->Temporary() || !t->GetActive() || !t->HasSchema() || RelationInUse(idx) || t->IndexCount() != 0)
    return false;
  try {
    // A live result writes through to its base table and holds it: a spare
    // holds nothing.
    t->SetWriteThrough(nullptr);
    if (t->ClearDat() < 0) return false;
  } catch (const ENmbEngine&) {
    return false;
  }
  // The retain makes the parked slot count as in use. The matching release happens in
  // TakeResultTable, in DropSpareResults or when the spare is evicted below.
  RetainRelation(idx);
  spare_results_.push_back({idx, t});
  // At most kMaxSpareResults (4) spares are kept, so parking a fifth evicts the oldest. The
  // evicted table is closed and removed only if its slot still holds the same table object and no
  // one else retains it.
  if (spare_results_.size() > kMaxSpareResults) {
    const TSpareResult oldest = spare_results_.front();
    spare_results_.erase(spare_results_.begin());
    ReleaseRelation(oldest.Idx);
    if (GetBaseTable(oldest.Idx) == oldest.Table && !RelationInUse(oldest.Idx)) CloseRelation(oldest.Idx, false, true);
  }
  return true;
}

// The list is swapped out first, so spare_results_ is already empty while the spares close. Each
// spare is released exactly once, then closed only if its slot is unchanged and unused.
void TNmbCatalog::DropSpareResults() {
  std::vector<TSpareResult> spares;
  spares.swap(spare_results_);
  for (const TSpareResult& spare : spares) {
    ReleaseRelation(spare.Idx);
    if (GetBaseTable(spare.Idx) == spare.Table && !RelationInUse(spare.Idx)) CloseRelation(spare.Idx, false, true);
  }
}

int16_t TNmbCatalog::TakeResultTable(const TNmbTableSchema& schema) {
  // A spare whose slot now holds another table is skipped and stays in the list. The first spare
  // with the same columns wins.
  for (size_t i = 0; i < spare_results_.size(); ++i) {
    const TSpareResult spare = spare_results_[i];
    if (GetBaseTable(spare.Idx) != spare.Table || !SameColumns(spare.Table->Schema(), schema)) continue;
    // The spare leaves the list and is released before the final checks. If its table is then
    // inactive or not empty, the result is 0 and the table is neither a spare any longer nor
    // closed here.
    spare_results_.erase(spare_results_.begin() + static_cast<std::ptrdiff_t>(i));
    ReleaseRelation(spare.Idx);
    TNmbBaseTable* t = GetBaseTable(spare.Idx);
    if (t != spare.Table || !t->GetActive() || t->RecordCount() != 0) return 0;
    return spare.Idx;
  }
  return 0;
}

// ---- Copying records. ----

bool TNmbCatalog::CanTransferField(int16_t srcIdx, int srcFieldNo, int16_t tgtIdx, int tgtFieldNo) {
  // Field numbers are 1-based, so 0 or a number above the column count gives false. Whether a
  // value can be carried over depends only on the two columns' data types.
  TNmbBaseTable* s = GetBaseTable(srcIdx);
  TNmbBaseTable* t = GetBaseTable(tgtIdx);
  if (!s || !t || srcFieldNo < 1 || tgtFieldNo < 1 || srcFieldNo > s->Schema().Columns.GetCount() ||
      tgtFieldNo > t->Schema().Columns.GetCount())
    return false;
  return TNmbDataType::CanConvert(s->Schema().Columns.GetColumnDef(srcFieldNo - 1).DataType,
                                  t->Schema().Columns.GetColumnDef(tgtFieldNo - 1).DataType);
}

// For each target column in order, the source column with the same name is looked up, and the pair
// is added when its types convert. Record-id target columns are skipped unless transferRecordId is
// set. Example: target (Id, Name) with Id the record id, source (Name), and transferRecordId false
// give the single pair 1→2.
TNmbTransferVector TNmbCatalog::GetTakeOver(int16_t von, int16_t nach, bool transferRecordId) {
  TNmbTransferVector v;
  TNmbBaseTable* s = GetBaseTable(von);
  TNmbBaseTable* t = GetBaseTable(nach);
  if (!s || !t) return v;
  const TNmbColumnDefs& tc = t->Schema().Columns;
  for (int c = 0; c < tc.GetCount(); ++c) {
    if (tc.GetColumnDef(c).GetColumnType() == nmbRecordId && !transferRecordId) continue;
    int sc = s->Schema().Columns.Find(tc.GetColumnDef(c).Name);
    if (sc >= 0 && CanTransferField(von, sc + 1, nach, c + 1))
      v.AddPair(static_cast<int16_t>(sc + 1), static_cast<int16_t>(c + 1));
  }
  return v;
}

int32_t TNmbCatalog::TransferRelation(int16_t von, int16_t nach, const TNmbTransferVector& vector,
                                      const TNmbRecordFilter& filter, bool ignoreDuplicates,
                                      const TNmbProgress& progress) {
  TNmbBaseTable* src = GetBaseTable(von);
  TNmbBaseTable* dst = GetBaseTable(nach);
  // When a table is missing, the error names the missing index: the target's index when the source
  // exists, otherwise the source's.
  if (!src || !dst) return Fail(88, {std::string("relation ") + std::to_string(src ? nach : von)});
  const TNmbColumnDefs& sc = src->Schema().Columns;
  const TNmbColumnDefs& dc = dst->Schema().Columns;
  // Every pair is range-checked before any lock is taken. Error 14 names the bad pair by its
  // 1-based position.
  for (int i = 0; i < vector.Size; ++i)
    if (vector.SourceOf(i) < 1 || vector.SourceOf(i) > sc.GetCount() || vector.TargetOf(i) < 1 ||
        vector.TargetOf(i) > dc.GetCount())
      return Fail(14, {std::string("#") + std::to_string(i + 1)});
  // When any target column is a record id, the ids are carried over. The target record is then
  // initialised with false in place of true, and each appended record goes through AdjustRecordId
  // first.
  bool carryIds = false;
  for (int i = 0; i < vector.Size; ++i)
    carryIds = carryIds || dc.GetColumnDef(vector.TargetOf(i) - 1).GetColumnType() == nmbRecordId;

  // Notifications stay off on the target for the whole copy, and every exit restores them. The
  // read lock on the source comes first; if the write lock on the target then fails, the read lock
  // is given back.
  dst->SetNotifications(false);
  if (int16_t r = src->WaitRead(); r < 0) {
    dst->SetNotifications(true);
    return r;
  }
  if (int16_t r = dst->WaitWrite(); r < 0) {
    src->EndRead();
    dst->SetNotifications(true);
    return r;
  }
  int32_t appended = 0;
  int32_t result = 0;
  bool stopped = false;
  try {
    // The target's next record id is raised to the source's only when the source's is higher, so
    // it never goes down.
    if (carryIds && src->ReadNextRecordId() > dst->ReadNextRecordId()) dst->SetNextRecordId(src->ReadNextRecordId());
    int64_t n = src->RecordCount();
    // Progress is reported about every 1% of the records. For 250 records, step = 2; for 50
    // records, step = 1, so every record is reported.
    int64_t step = std::max<int64_t>(1, n / 100);
    if (progress) progress(0, n);
    std::vector<uint8_t> srec(static_cast<size_t>(src->GetRecordSize()));
    std::vector<uint8_t> drec(static_cast<size_t>(dst->GetRecordSize()));
    int64_t read = 0;
    for (int32_t recNo = src->GetFirstRecordNo(); recNo > 0; recNo = src->GetNextRecordNo(recNo)) {
      if (int16_t r = src->ReadRecord(recNo, srec.data()); r < 0) throw ENmbEngine::AlreadyRecorded();
      ++read;
      if (int16_t r = dst->InitRecord(drec.data(), !carryIds); r < 0) throw ENmbEngine::AlreadyRecorded();
      TNmbPendingBlobs blobs;
      for (int i = 0; i < vector.Size; ++i) {
        int s = vector.SourceOf(i) - 1;
        int d = vector.TargetOf(i) - 1;
        const TNmbColumnDef& scol = sc.GetColumnDef(s);
        const TNmbColumnDef& dcol = dc.GetColumnDef(d);
        // A relation column copied to a relation column is left as InitRecord set it.
        if (scol.GetColumnType() == nmbRelation && dcol.GetColumnType() == nmbRelation) continue;
        // With identical data types and no blob, the raw bytes are copied (scol.Size of them). Two
        // float columns of different types go through a double, and a null stays null. Any other
        // pair is converted through text, with blob values kept for the append.
        if (scol.DataType == dcol.DataType && !NmbIsBlobColumn(scol.GetColumnType())) {
          std::memcpy(drec.data() + dcol.Position, srec.data() + scol.Position, static_cast<size_t>(scol.Size));
        } else if (scol.GetColumnType() == nmbFloat && dcol.GetColumnType() == nmbFloat) {
          TNmbDataValue v;
          scol.DataType->ReadField(srec, static_cast<size_t>(scol.Position), static_cast<size_t>(scol.Size), v);
          TNmbDataValue w;
          if (scol.DataType->IsNull(v))
            dcol.DataType->SetNull(w);
          else
            dcol.DataType->SetDouble(w, scol.DataType->GetDouble(v));
          dcol.DataType->WriteField(w, drec, static_cast<size_t>(dcol.Position), static_cast<size_t>(dcol.Size));
        } else {
          NmbSetFieldText(*dst, drec.data(), d, NmbGetFieldText(*src, srec.data(), s), blobs);
        }
      }
      // The filter sees the target record after conversion.
      bool keep = !filter || filter(*dst, drec.data());
      if (keep) {
        if (carryIds) dst->AdjustRecordId(drec.data());
        int32_t r = dst->AppendRecord(drec.data(), blobs);
        if (r < 0) {
          // With ignoreDuplicates set, an append result of -30 skips that record and the copy goes
          // on. Any other failure ends the whole copy.
          if (!(ignoreDuplicates && r == -30)) throw ENmbEngine::AlreadyRecorded();
        } else if (++appended % 100 == 0) {
          dst->Flush();
        }
      }
      // When progress returns 1, the copy stops after the current record and the result is 0.
      // Records appended up to then stay and are flushed below.
      if (progress && read % step == 0 && progress(read, n) == 1) {
        stopped = true;
        break;
      }
    }
    int16_t fr = dst->Flush();
    if (fr < 0) throw ENmbEngine::AlreadyRecorded();
    if (progress && !stopped) progress(n, n);
    result = stopped ? 0 : appended;
  } catch (const ENmbEngine& e) {
    result = Fail(e);
  }
  // The locks are given back in the reverse of the order they were taken.
  dst->SetNotifications(true);
  dst->EndWrite();
  src->EndRead();
  return result;
}

// ---- Restructuring. ----

int16_t TNmbCatalog::AlterTable(int16_t idx, const std::string& language, TNmbEncryptionMethod newEncryption,
                                const std::string& newKey, int newLevel, int32_t capacity,
                                std::unique_ptr<TNmbTableSchema> newSchema, const TNmbTransferVector& transfer,
                                const TNmbProgress& progress) {
  (void)language;  // the collation travels inside the new schema
  try {
    TNmbBaseTable* t = GetBaseTable(idx);
    constexpr uint16_t kNeeded = kNmbRightAppend | kNmbRightEdit | kNmbRightIndex;
    // A slot that is not a base table fails with 66, naming the relation if there is one.
    if (!t) return Fail(66, {GetRelation(idx) ? GetRelation(idx)->Name() : std::string()});
    // A cursor, accessor or prepared statement of the session that holds the
    // table keeps pointers into its schema and records, which the new shape
    // would leave behind.
    if (RelationInUse(idx)) return Fail(175, {t->Name()});
    // All three of append, edit and index rights are needed. The new table and a leftover table
    // take up to two more slots: with 252 relations open the check passes, with 253 it fails.
    if ((t->Rights() & kNeeded) != kNeeded) return Fail(66, {t->Name()});
    if (RelationCount() + 2 > kNmbMaxRelations) return Fail(nmbErrTooManyTables, {});
    if (!newSchema) return Fail(nmbErrNotSupportedAtLevel, {t->FileName(), std::string("No columns")});
    // A level outside 1 to 6 keeps the table's current level.
    if (newLevel < 1 || newLevel > 6) newLevel = t->Level();
    if (newEncryption != temNone && newEncryption != temDefault)
      return Fail(nmbErrNotSupported, {std::string("table encryption")});
    // An exclusive lock is taken and dropped at once, only to test that no other holder has the
    // table; if it cannot be taken, the call fails with 103.
    if (t->BeginExclusive() < 0) return Fail(103, {t->Name()});
    t->EndExclusive();

    const std::string oldFile = t->FileName();
    const uint16_t oldRights = t->Rights();
    const std::string oldKey = t->Key();
    const std::string key = newKey.empty() ? oldKey : newKey;
    const std::string oldName = t->Name();
    std::string dir = kxExtractFileDir(oldFile);
    std::string tempName = "~" + oldName;
    // Example: with dir "/db", table T and level 6, the path is "/db/~T.nmbt". An empty dir gives
    // "~T.nmbt" and dir "/" gives "/~T.nmbt". Below level 6 a relation table gets ".rel" and any
    // other table ".dat".
    std::string tempPath = (dir.empty() ? std::string() : (dir == "/" ? "/" : dir + "/")) + tempName +
                           (newLevel == 6 ? ".nmbt" : (t->IsRelTable() && newLevel < 6 ? ".rel" : ".dat"));

    // The user indexes go over to the new table, renamed columns renamed;
    // an index over a column that is gone is not carried over.
    std::vector<TNmbNewIndexDef> indexDefs;
    // System indexes are not carried over.
    for (int k = 0; k < t->IndexCount(); ++k) {
      if (t->IndexIsSystem(k)) continue;
      std::string spec = t->IndexSpec(k, false);
      // Every pair whose column name changes is applied to the spec. Pairs whose target lies
      // outside the new schema are ignored.
      for (int i = 0; i < transfer.Size; ++i) {
        const std::string& from = t->Schema().Columns.GetColumnDef(transfer.SourceOf(i) - 1).Name;
        if (transfer.TargetOf(i) < 1 || transfer.TargetOf(i) > newSchema->Columns.GetCount()) continue;
        const std::string& to = newSchema->Columns.GetColumnDef(transfer.TargetOf(i) - 1).Name;
        if (from != to) spec = RenameInSpec(spec, from, to);
      }
      // An index is dropped if any of its columns is missing from the new schema.
      bool complete = true;
      for (const std::string& c : SpecColumns(spec)) complete = complete && newSchema->Columns.Find(c) >= 0;
      if (!complete) continue;
      TNmbNewIndexDef def;
      def.Name = t->IndexName(k);
      def.Spec = spec;
      def.Unique = t->IndexIsUnique(k);
      indexDefs.push_back(std::move(def));
    }

    // Reopen the old table with every write right in its slot.
    if (int16_t r = CloseRelation(idx, true, false); r < 0) return r;
    // The same object t is opened again. Shared-read-only is cleared and the write rights are
    // added.
    t->SetRights(static_cast<uint16_t>((oldRights & ~kNmbRightSharedReadOnly) | kAllRights));
    // Restores the old file name and key, opens the table with the given rights, sets it up, opens
    // its relation tables and binds links again from slot 1. It is also the rollback used on every
    // failure, with oldRights.
    auto reopenOld = [&](uint16_t rights) -> int16_t {
      t->SetFileName(oldFile);
      t->SetRights(rights);
      t->SetKey(oldKey);
      int16_t r = t->Open(false);
      if (r >= 0) r = t->Setup(false);
      if (r >= 0) OpenRelTables(idx);
      CheckFiles(1);
      return r;
    };
    // If the reopen with write rights fails, the table is reopened with its original rights and
    // the failure is returned.
    if (int16_t r = reopenOld(t->Rights()); r < 0) {
      t->Close();
      reopenOld(oldRights);
      return r;
    }

    // Tables left at the temporary and backup paths by an earlier attempt
    // that was cut short go first.
    std::string backupPath =
        (dir.empty() ? std::string() : (dir == "/" ? "/" : dir + "/")) + "~~" + oldName + kxExtractFileExt(oldFile);
    // Each leftover that exists is opened forced and internal, then deleted together with all its
    // relation tables. The backup path keeps the old file's extension.
    for (const std::string& leftover : {tempPath, backupPath}) {
      if (!ExistsTable(leftover)) continue;
      int16_t ti = OpenTable(leftover, {}, kAllRights, false, true, true);
      if (ti > 0) DeleteTable(ti, rfmAll, {}, true);
    }

    int16_t result = CreateTable(tempPath, std::move(newSchema), newEncryption, key, capacity, indexDefs, rfmList, t);
    int16_t tmp = 0;
    if (result >= 0) {
      // The new table is opened with its relation tables, exclusive, and internal.
      tmp = OpenTable(tempPath, key, kAllRights | kNmbRightExclusive, true, false, true);
      if (tmp < 0) result = tmp;
    }
    if (result >= 0) {
      int32_t copied = TransferRelation(idx, tmp, transfer, {}, false, progress);
      if (copied < 0) result = static_cast<int16_t>(copied);
      // No records copied from a table that has records means progress stopped the copy, and that
      // is treated as a failure.
      if (copied == 0 && t->RecordCount() > 0) result = Fail(nmbErrException, {std::string("restructuring stopped")});
    }
    if (result >= 0) {
      // The new files reach the disk before the old ones go.
      TNmbBaseTable* nt = GetBaseTable(tmp);
      // With deep flush set, the new files reach the disk before the old ones are touched.
      nt->SetRights(static_cast<uint16_t>(nt->Rights() | kNmbRightDeepFlush));
      result = nt->Flush();
    }
    if (result < 0) {
      if (tmp > 0) DeleteTable(tmp, rfmAll, {}, true);
      t->Close();
      reopenOld(oldRights);
      return result;
    }
    // The old files step aside under a backup name, the new ones take the
    // table's name, and only then do the old ones go: a failure on the way
    // puts the old table back as it was.
    TNmbBaseTable* nt = GetBaseTable(tmp);
    const std::string backupName = "~~" + oldName;
    // The old table is renamed to ~~T first. If that fails, the new table is deleted and nothing
    // else has changed.
    if (int16_t r = t->Rename(backupName); r < 0) {
      DeleteTable(tmp, rfmAll, {}, true);
      t->Close();
      reopenOld(oldRights);
      return r;
    }
    // The new file name is read before slot tmp is closed. If this rename fails, the table still
    // at tempPath is deleted and the old table is renamed back from ~~T to T.
    int16_t rr = nt->Rename(oldName);
    std::string newFile = nt->FileName();
    CloseRelation(tmp, true, true);
    if (rr < 0) {
      if (int16_t ti = OpenTable(tempPath, {}, kAllRights, false, true, true); ti > 0)
        DeleteTable(ti, rfmAll, {}, true);
      t->Rename(oldName);
      t->Close();
      reopenOld(oldRights);
      return rr;
    }
    std::vector<std::string> failed;
    // Old files that cannot be deleted are each reported with 155 but do not change the result. A
    // ~~T left beside T is removed by SettleRestructuringLeftovers at a later Open.
    t->CloseAndDeleteFiles(failed);
    for (const std::string& f : failed) Fail(155, {f});
    // The same slot now opens the new file, with the original rights and the new key.
    t->SetFileName(newFile);
    t->SetRights(oldRights);
    t->SetKey(key);
    int16_t r = t->Open(false);
    if (r >= 0) r = t->Setup(false);
    if (r >= 0) OpenRelTables(idx);
    CheckFiles(1);
    return r < 0 ? r : 0;
  } catch (const ENmbEngine& e) {
    return Fail(e);
  }
}

// ---- Transactions. ----

int16_t TNmbCatalog::BeginTransaction() {
  // A transaction that is already running fails with 183.
  if (services_.IsolationLevel != tilNone) return Fail(183, {});
  // A redo log inside the host file has no owner lock of its own that would
  // tell a living session's log from a dead one's, so a rollback could not
  // be told apart from a leftover: refused until the host file offers one.
  if (dynamic_cast<TkxCompoundFileIntf*>(services_.DataFileSystem.get()))
    return Fail(nmbErrNotSupported, {"transactions in a single-file database"});
  // The id is drawn until it is non-zero, because 0 is the value EndTransaction sets when no
  // transaction runs.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  int64_t id = 0;
  while (id == 0) id = static_cast<int64_t>(rng());
  services_.TransactionId = id;
  std::string dir = services_.OSFileSystem ? services_.OSFileSystem->BaseDirectory() : std::string();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // Without an OS base directory the path stays empty, and then no commit record is written for
  // commits over several tables.
  services_.CommitRecordPath = dir.empty() ? std::string() : NmbCommitRecordName(dir, id);
  services_.IsolationLevel = tilReadCommited;
  return 0;
}

// Commits the tables of the running transaction all or nothing. Every table
// is flushed first; when one cannot be, every table is rolled back. With
// more than one table, the commit record then commits all of them at once
// (NmbCommitRecord.h) before their logs and journals go one by one.
int16_t TNmbCatalog::CommitTables(const std::vector<TNmbBaseTable*>& tables) {
  // Only tables with a redo log take part in the commit.
  std::vector<TNmbBaseTable*> pending;
  for (TNmbBaseTable* t : tables)
    if (t->HasRedoLog()) pending.push_back(t);
  int16_t result = 0;
  auto rollBack = [&] {
    for (TNmbBaseTable* t : pending) t->UndoModifications();
  };
  // Every table is flushed before anything is committed. One failed flush rolls back every pending
  // table, including those already flushed.
  for (TNmbBaseTable* t : pending)
    if (int16_t r = t->Flush(); r < 0) {
      rollBack();
      return r;
    }
  std::string record;
  // A commit record is written only for more than one table. It uses deep flush if any table has
  // that right. A failed write rolls back everything and fails with nmbErrWriteFile.
  if (pending.size() > 1 && !services_.CommitRecordPath.empty()) {
    TNmbCommitRecord rec;
    rec.TransactionId = services_.TransactionId;
    bool deep = false;
    for (TNmbBaseTable* t : pending) {
      rec.Journals.push_back(t->JournalFileName());
      deep = deep || (t->Rights() & kNmbRightDeepFlush) != 0;
    }
    if (NmbWriteCommitRecord(*services_.OSFileSystem, services_.CommitRecordPath, rec, deep) < 0) {
      rollBack();
      return Fail(nmbErrWriteFile, {services_.CommitRecordPath});
    }
    record = services_.CommitRecordPath;
  }
  // Every table is committed even after one fails, and the first failure is the result.
  for (TNmbBaseTable* t : pending) {
    int16_t r = t->CommitModifications();
    if (r < 0 && result == 0) result = r;
  }
  // A journal that could not be erased is committed by the record at the
  // next open: the record stays for it.
  if (!record.empty() && result == 0) {
    // The record is deleted only when every commit succeeded.
    services_.OSFileSystem->DeleteFile(record);
    services_.OSFileSystem->GetLastError();
  }
  return result;
}

TNmbBaseTable* TNmbCatalog::TableLockedForTransactionEnd() {
  // Returns the first active table that has read locks or more than one write lock. A single write
  // lock is allowed, because EndTransaction ends it afterwards.
  for (int16_t i = 1; i <= kNmbMaxRelations; ++i) {
    TNmbBaseTable* t = GetBaseTable(i);
    if (t && t->GetActive() && (t->CountReadLocks() > 0 || t->CountWriteLocks() > 1)) return t;
  }
  return nullptr;
}

bool TNmbCatalog::CanEndTransaction() { return TableLockedForTransactionEnd() == nullptr; }

int16_t TNmbCatalog::EndTransaction(bool commit) {
  if (services_.IsolationLevel == tilNone) return 0;
  // The lock check comes before the isolation level is reset, so a refused end leaves the
  // transaction running.
  if (TNmbBaseTable* t = TableLockedForTransactionEnd()) return Fail(170, {t->Name()});
  services_.IsolationLevel = tilNone;
  std::vector<TNmbBaseTable*> tables;
  for (int16_t i = 1; i <= kNmbMaxRelations; ++i) {
    TNmbBaseTable* t = GetBaseTable(i);
    if (t && t->GetActive()) tables.push_back(t);
  }
  // Every table is visited; the first failure is the result.
  int16_t result = 0;
  if (commit) {
    result = CommitTables(tables);
  } else {
    for (TNmbBaseTable* t : tables) {
      int16_t r = t->UndoModifications();
      if (r < 0 && result == 0) result = r;
    }
  }
  // All of each table's write locks are ended. The loop for a table stops at its first failing
  // EndWrite, so a lock that cannot be ended does not keep it looping.
  for (TNmbBaseTable* t : tables)
    while (t->CountWriteLocks() > 0)
      if (t->EndWrite() < 0) break;
  services_.TransactionId = 0;
  services_.CommitRecordPath.clear();
  return result;
}

// ---- Lock groups. ----

namespace {

using TLockOp = int16_t (TNmbBaseTable::*)();

// The base tables of a relation vector: up to its first negative entry,
// without the 0 entries and the relations that are no base tables.
std::vector<TNmbBaseTable*> TablesOf(TNmbCatalog& c, const TNmbRelationVector& relations) {
  // Example: {3, 0, 5, -1, 7} gives the tables of slots 3 and 5, provided both are base tables.
  std::vector<TNmbBaseTable*> out;
  for (int16_t idx : relations) {
    if (idx < 0) break;
    if (TNmbBaseTable* t = idx > 0 ? c.GetBaseTable(idx) : nullptr) out.push_back(t);
  }
  return out;
}

// Takes one lock on each table in order; on a failure the locks taken so far
// are given back in reverse order.
int16_t AcquireAll(const std::vector<TNmbBaseTable*>& tables, TLockOp take, TLockOp release) {
  // Example: if the lock on the third table fails, the second and then the first are released;
  // "j-- > 0" counts down from i-1 to 0.
  for (size_t i = 0; i < tables.size(); ++i) {
    if (int16_t r = (tables[i]->*take)(); r < 0) {
      for (size_t j = i; j-- > 0;) (tables[j]->*release)();
      return r;
    }
  }
  return 0;
}

// Ends one lock on each table; the first failure is the result.
int16_t ReleaseAll(const std::vector<TNmbBaseTable*>& tables, TLockOp release) {
  // Every table is released even after a failure.
  int16_t result = 0;
  for (TNmbBaseTable* t : tables) {
    int16_t r = (t->*release)();
    if (r < 0 && result == 0) result = r;
  }
  return result;
}

}  // namespace

int16_t TNmbCatalog::AcquireReadLocks(const TNmbRelationVector& relations) {
  return AcquireAll(TablesOf(*this, relations), &TNmbBaseTable::WaitRead, &TNmbBaseTable::EndRead);
}

int16_t TNmbCatalog::AcquireWriteLocks(const TNmbRelationVector& relations) {
  return AcquireAll(TablesOf(*this, relations), &TNmbBaseTable::WaitWrite, &TNmbBaseTable::EndWrite);
}

int16_t TNmbCatalog::ReleaseReadLocks(const TNmbRelationVector& relations) {
  return ReleaseAll(TablesOf(*this, relations), &TNmbBaseTable::EndRead);
}

int16_t TNmbCatalog::ReleaseWriteLocks(const TNmbRelationVector& relations) {
  return ReleaseAll(TablesOf(*this, relations), &TNmbBaseTable::EndWrite);
}

int16_t TNmbCatalog::WaitReadFiles(const TNmbRelationSet& relations) {
  // The set is turned into an ascending vector of slots 1 to kNmbMaxRelations, so locks are taken
  // in slot order and the bits outside that range are ignored.
  TNmbRelationVector v;
  for (int16_t i = 1; i <= kNmbMaxRelations; ++i)
    if (relations[static_cast<size_t>(i)]) v.push_back(i);
  return AcquireReadLocks(v);
}

int16_t TNmbCatalog::WaitWriteFiles(const TNmbRelationSet& relations) {
  TNmbRelationVector v;
  for (int16_t i = 1; i <= kNmbMaxRelations; ++i)
    if (relations[static_cast<size_t>(i)]) v.push_back(i);
  return AcquireWriteLocks(v);
}

int16_t TNmbCatalog::EndReadFiles(const TNmbRelationSet& relations) {
  for (int16_t i = 1; i <= kNmbMaxRelations; ++i) {
    // Unlike ReleaseReadLocks, this stops at the first failing table.
    if (!relations[static_cast<size_t>(i)]) continue;
    if (TNmbBaseTable* t = GetBaseTable(i))
      if (int16_t r = t->EndRead(); r < 0) return r;
  }
  return 0;
}

int16_t TNmbCatalog::EndWriteFiles(const TNmbRelationSet& relations) {
  for (int16_t i = 1; i <= kNmbMaxRelations; ++i) {
    if (!relations[static_cast<size_t>(i)]) continue;
    if (TNmbBaseTable* t = GetBaseTable(i))
      if (int16_t r = t->EndWrite(); r < 0) return r;
  }
  return 0;
}

// ---- Checking. ----

int16_t TNmbCatalog::CheckTable(int16_t idx, const TNmbCheckProgress& progress) {
  try {
    // The report has five nullable columns at level 6. ObjectType is an enum of Meta, Table, Index
    // and Blob.
    auto schema = std::make_unique<TNmbTableSchema>(6);
    TNmbLastError& err = services_.LastError;
    if (schema->AddColumn(err, "TableName", nmbString, "", "", cdoNullable, 40) < 0 ||
        schema->AddColumn(err, "ObjectType", nmbEnum, "", "Meta,Table,Index,Blob", cdoNullable, 0) < 0 ||
        schema->AddColumn(err, "ObjectName", nmbString, "", "", cdoNullable, 40) < 0 ||
        schema->AddColumn(err, "Severity", nmbLongInt, "", "", cdoNullable, 0) < 0 ||
        schema->AddColumn(err, "Description", nmbString, "", "", cdoNullable, 255) < 0)
      throw ENmbEngine::AlreadyRecorded();
    std::vector<int16_t> targets;
    // An idx of 0 checks every non-temporary base table, so earlier "CheckResults" tables are not
    // checked. Any other idx must name a base table, or the call fails with 88.
    if (idx == 0) {
      for (int16_t i = 1; i <= kNmbMaxRelations; ++i)
        if (GetBaseTable(i) && !GetBaseTable(i)->Temporary()) targets.push_back(i);
    } else {
      if (!GetBaseTable(idx)) return Fail(88, {std::to_string(idx)});
      targets.push_back(idx);
    }
    int16_t report = CreateAndOpenTempTable("CheckResults", std::move(schema));
    if (report < 0) return report;
    TRowWriter w(*GetBaseTable(report));
    static const char* kKinds[] = {"", "Meta", "Table", "Index", "Blob"};
    auto addRow = [&](const TNmbCheckRow& row) {
      // An ObjectType outside 1 to 4 is written as "Meta".
      int kind = row.ObjectType >= 1 && row.ObjectType <= 4 ? row.ObjectType : 1;
      w.Begin()
          .Set(0, row.TableName)
          .Set(1, std::string(kKinds[kind]))
          .Set(2, row.ObjectName)
          .Set(3, std::to_string(row.Severity))
          .Set(4, row.Description)
          .Post();
    };
    // Every target is checked even after one fails, and the last failure is kept. On failure the
    // report table is closed and removed, so its temporary files go; otherwise the result is the
    // report's slot.
    int16_t result = report;
    for (int16_t i : targets) {
      int16_t r = GetBaseTable(i)->Check(addRow, progress);
      if (r < 0) result = r;
    }
    if (result < 0) CloseRelation(report, false, true);
    return result;
  } catch (const ENmbEngine& e) {
    return Fail(e);
  }
}

}  // namespace nmb
