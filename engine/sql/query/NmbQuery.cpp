#include "NmbQuery.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "NmbAccessor.h"
#include "NmbMessages.h"
#include "NmbQueryImpl.h"
#include "NmbTypeKinds.h"
#include "NmbTypeString.h"

namespace nmb {

using query::IsNullValue;
using query::kResultLevel;
using query::TColumn;
using query::TQueryRunner;
using query::TRow;
using query::TRunEnv;
using query::TSubQueryValues;

// ------------------------------------------------------------------ command

struct TNmbQuery::TImpl {
  std::unique_ptr<TQueryRunner> Runner;
};

TNmbQuery::TNmbQuery(TNmbCatalog& catalog, TNmbServices& services, std::unique_ptr<TNmbSqlCommand> node)
    : TNmbDmlCommand(catalog, services, std::move(node)) {}

namespace {

constexpr uint16_t kChanges = kNmbRightAppend | kNmbRightEdit | kNmbRightDelete;

// The rows of a live result are records of one stored table: a change of a
// row is made to its record there first and kept in the result only when it
// succeeded (TNmbWriteThrough); the values the stored table gives the record
// (defaults, automatic ids, computed columns) come back into the row.
//
// It listens to the stored table: a record deleted there by anyone leaves its
// row unwritable, a record moved there keeps its row, and a change of the
// table as a whole (emptied, changed by another session) leaves every row
// unwritable until the query runs again. A row that cannot be written is
// refused with "record not found", never written to another record.
//
// It holds the stored table open (a user of its catalog slot) as long as it
// lives, which is as long as the result table: a cursor on the result may
// outlive the statement, and a sweep of unneeded tables must not close the
// table its changes go to.
class TLiveRows : public TNmbWriteThrough, public TNmbTableListener {
 public:
  // `baseColumns`: per result column, the stored table's column (0-based)
  // it shows, or -1 for a computed one.
  TLiveRows(TNmbBaseTable& base, TNmbBaseTable& result, std::vector<int> baseColumns, std::vector<int32_t> rows)
      : FBase(&base),
        FResolver(base.Resolver()),
        FBaseIdx(base.RelIdx()),
        FResult(result),
        FBaseName(base.Name()),
        FBaseColumn(std::move(baseColumns)),
        FRows(std::move(rows)) {
    for (int& b : FBaseColumn)
      if (b >= base.Schema().Columns.GetCount()) b = -1;
    base.AddListener(this);
    if (FResolver) FResolver->RetainRelation(FBaseIdx);
  }
  ~TLiveRows() override {
    if (!FBase) return;  // the table went, and its slot's count with it
    FBase->RemoveListener(this);
    if (FResolver) FResolver->ReleaseRelation(FBaseIdx);
  }
  TLiveRows(const TLiveRows&) = delete;
  TLiveRows& operator=(const TLiveRows&) = delete;

  // ---- The stored table's changes. ----
  void RecordDeleted(int32_t recNo) override { Renumber(recNo, 0); }
  void RecordMoved(int32_t fromRecNo, int32_t toRecNo) override { Renumber(fromRecNo, toRecNo); }
  void TableChanged() override { std::fill(FRows.begin(), FRows.end(), 0); }
  void TableGone() override {
    FBase = nullptr;
    std::fill(FRows.begin(), FRows.end(), 0);
  }

  void Append(uint8_t* rec, const TNmbPendingBlobs& blobs) override {
    TNmbBaseTable& base = Base();
    std::vector<uint8_t> stored(static_cast<size_t>(base.GetRecordSize()));
    Must(base.InitRecord(stored.data(), true));
    ToBase(rec, stored.data(), base);
    int32_t n = base.AppendRecord(stored.data(), Blobs(blobs));
    Must(n);
    Must(base.ReadRecord(n, stored.data()));
    FromBase(stored.data(), rec, base);
    FAppended = n;
  }
  void Appended(int32_t recNo) override {
    if (recNo < 1) return;
    if (FRows.size() < static_cast<size_t>(recNo)) FRows.resize(static_cast<size_t>(recNo), 0);
    FRows[static_cast<size_t>(recNo) - 1] = FAppended;
  }
  void Replace(int32_t recNo, uint8_t* rec, const TNmbPendingBlobs& blobs) override {
    TNmbBaseTable& base = Base();
    const int32_t n = Row(recNo);
    std::vector<uint8_t> orig(static_cast<size_t>(base.GetRecordSize()));
    Must(base.ReadRecord(n, orig.data()));
    std::vector<uint8_t> stored = orig;
    ToBase(rec, stored.data(), base);
    Must(base.ReplaceRecord(stored.data(), orig.data(), Blobs(blobs), n));
    Must(base.ReadRecord(n, stored.data()));
    FromBase(stored.data(), rec, base);
  }
  // The stored table's record moves reach the rows as notifications.
  void Delete(int32_t recNo) override { Must(Base().DeleteRecord(nullptr, Row(recNo))); }
  void Deleted(int32_t recNo, int32_t movedFrom) override {
    const auto at = static_cast<size_t>(recNo) - 1;
    if (recNo < 1 || at >= FRows.size()) return;
    if (movedFrom > 0 && static_cast<size_t>(movedFrom) <= FRows.size()) {
      FRows[at] = FRows[static_cast<size_t>(movedFrom) - 1];
      FRows.erase(FRows.begin() + (movedFrom - 1));
    } else if (at + 1 == FRows.size()) {
      FRows.pop_back();
    } else {
      FRows[at] = 0;
    }
  }

 private:
  static void Must(int32_t rc) {
    if (rc < 0) throw ENmbEngine::AlreadyRecorded();
  }
  // The stored table, while its object lives and is open.
  TNmbBaseTable& Base() {
    if (!FBase || !FBase->GetActive()) throw ENmbEngine::Fmt(88, {FBaseName});
    return *FBase;
  }
  void Renumber(int32_t from, int32_t to) {
    for (int32_t& r : FRows)
      if (r == from) r = to;
  }
  int32_t Row(int32_t recNo) const {
    if (recNo < 1 || static_cast<size_t>(recNo) > FRows.size() || FRows[static_cast<size_t>(recNo) - 1] <= 0)
      throw ENmbEngine::Fmt(nmbErrRecordNotFound, {});
    return FRows[static_cast<size_t>(recNo) - 1];
  }
  // Whether a column's value is the stored table's own business: record
  // ids and relations; memo and blob values travel as pending values.
  static bool Kept(const TNmbColumnDef& d) {
    int t = d.GetColumnType();
    return t == nmbRecordId || t == nmbRelation || NmbIsBlobColumn(t);
  }
  void Copy(TNmbBaseTable& from, const uint8_t* src, int fc, TNmbBaseTable& to, uint8_t* dst, int tc) {
    const TNmbColumnDef& f = from.Schema().Columns.GetColumnDef(fc);
    const TNmbColumnDef& t = to.Schema().Columns.GetColumnDef(tc);
    if (f.DataType == t.DataType && f.Size == t.Size) {
      std::memcpy(dst + t.Position, src + f.Position, static_cast<size_t>(t.Size));
      return;
    }
    TNmbPendingBlobs none;
    NmbSetFieldText(to, dst, tc, NmbGetFieldText(from, src, fc), none);
  }
  void ToBase(const uint8_t* rec, uint8_t* stored, TNmbBaseTable& base) {
    for (size_t c = 0; c < FBaseColumn.size(); ++c) {
      const int b = FBaseColumn[c];
      if (b < 0 || Kept(base.Schema().Columns.GetColumnDef(b))) continue;
      Copy(FResult, rec, static_cast<int>(c), base, stored, b);
    }
  }
  void FromBase(const uint8_t* stored, uint8_t* rec, TNmbBaseTable& base) {
    for (size_t c = 0; c < FBaseColumn.size(); ++c) {
      const int b = FBaseColumn[c];
      if (b < 0 || NmbIsBlobColumn(FResult.Schema().Columns.GetColumnDef(static_cast<int>(c)).GetColumnType()) ||
          base.Schema().Columns.GetColumnDef(b).GetColumnType() == nmbRelation)
        continue;
      Copy(base, stored, b, FResult, rec, static_cast<int>(c));
    }
  }
  // Pending memo and blob values under the stored table's column numbers.
  TNmbPendingBlobs Blobs(const TNmbPendingBlobs& blobs) const {
    TNmbPendingBlobs out;
    for (const TNmbBlobData& b : blobs) {
      if (b.FieldNo < 1 || static_cast<size_t>(b.FieldNo) > FBaseColumn.size()) continue;
      const int col = FBaseColumn[static_cast<size_t>(b.FieldNo) - 1];
      if (col < 0) continue;
      out.push_back(b);
      out.back().FieldNo = col + 1;
    }
    return out;
  }

  TNmbBaseTable* FBase;  // null once the table object is gone
  TNmbRelationResolver* FResolver;
  int16_t FBaseIdx;
  TNmbBaseTable& FResult;
  std::string FBaseName;
  std::vector<int> FBaseColumn;  // per result column, the stored table's column (0-based) or -1
  std::vector<int32_t> FRows;    // per result record, its record number in the stored table
  int32_t FAppended = 0;
};

}  // namespace

TNmbQuery::~TNmbQuery() { TNmbQuery::Unprepare(); }

int16_t TNmbQuery::ResultRelIdx() const { return FResultRelIdx; }

int32_t TNmbQuery::Split() { return 0; }

int32_t TNmbQuery::BeforeSetupTables() { return 0; }

int32_t TNmbQuery::DoSetupTables() {
  if (int32_t r = TNmbCommand::DoSetupTables(); r < 0) return r;
  auto* q = dynamic_cast<TNmbSqlQuery*>(FSqlCommand.get());
  if (!q || !q->FTableExpression) return 0;
  try {
    TRunEnv env{FCatalog, FServices, &FParameters};
    env.WantLive = WantsLive();
    FImpl = std::make_unique<TImpl>();
    FImpl->Runner = std::make_unique<TQueryRunner>(env, *q->FTableExpression, &q->FSortSpecificationList, nullptr);
  } catch (const ENmbEngine& e) {
    FImpl.reset();
    return Recorded(e);
  }
  return 0;
}

void TNmbQuery::PrepareSyntax(int phase, TNmbPrepareOptions) {
  // The blocks prepare against contexts of their own, once the parameters
  // are bound (the first phase).
  if (phase != 1 || !FImpl) return;
  NmbWithEngineErrors([&] { FImpl->Runner->Setup(); });
  // A text without a length (a literal longer than any text column) cannot
  // be a column of the result table: refused under the statement's name
  // for the column.
  for (const TColumn& c : FImpl->Runner->Columns()) {
    auto* st = dynamic_cast<const TNmbStringType*>(c.Type);
    if (!st || st->IsMemo() || !st->IsUnlimited()) continue;
    bool wide = NmbIsWideText(st->ColumnType());
    throw ENmbEngine::Fmt(nmbErrValueOutOfRange,
                          {"result column " + c.Name + ": a text longer than " +
                           std::to_string(wide ? kNmbWideStringMaxLength : kNmbStringMaxLength) + " characters"});
  }
}

// The query holds its result relation (a user of its catalog slot) from
// its creation on, so that the catalog never closes it while the query may
// refill it, and no other table can take its slot. Dropped, it goes at once
// when nothing else uses it, else with the last cursor that reads it.
void TNmbQuery::DropResult() {
  if (FResultRelIdx > 0) {
    FCatalog.ReleaseRelation(FResultRelIdx);
    // A result no cursor holds waits, emptied, for the next query with the
    // same columns.
    if (!FCatalog.RelationInUse(FResultRelIdx) && !FCatalog.ParkResultTable(FResultRelIdx))
      FCatalog.CloseRelation(FResultRelIdx, false, true);
  }
  FResultRelIdx = 0;
}

// The rows of a view: record numbers of one stored table, in result order.
// From the execution that made them until the next one or until the query is
// unprepared, the table is held (a user of its catalog slot), so that a
// cursor made meanwhile finds it open, and the numbers follow the table's
// deletions and record moves.
struct TNmbQuery::TView : public TNmbTableListener {
  TView(TNmbCatalog& catalog, TNmbBaseTable& base, std::optional<std::vector<int32_t>> rows)
      : Catalog(catalog), Base(&base), RelIdx(base.RelIdx()), Rows(std::move(rows)) {
    base.AddListener(this);
    catalog.RetainRelation(RelIdx);
  }
  ~TView() override {
    if (!Base) return;  // the table went, and its slot's count with it
    Base->RemoveListener(this);
    Catalog.ReleaseRelation(RelIdx);
  }
  TView(const TView&) = delete;
  TView& operator=(const TView&) = delete;

  void RecordDeleted(int32_t recNo) override {
    if (Rows) std::erase(*Rows, recNo);
  }
  void RecordMoved(int32_t fromRecNo, int32_t toRecNo) override {
    if (Rows) std::replace(Rows->begin(), Rows->end(), fromRecNo, toRecNo);
  }
  void TableChanged() override {
    if (Rows && Base->RecordCount() == 0) Rows->clear();
  }
  void TableGone() override {
    Base = nullptr;
    if (Rows) Rows->clear();
  }

  TNmbCatalog& Catalog;
  TNmbBaseTable* Base;  // null once the table object is gone
  int16_t RelIdx;
  std::optional<std::vector<int32_t>> Rows;  // none: every record of the table
};

int16_t TNmbQuery::ViewRelIdx() const { return FView && FView->Base ? FView->RelIdx : 0; }

const std::vector<int32_t>* TNmbQuery::ViewRows() const { return FView && FView->Rows ? &*FView->Rows : nullptr; }

void TNmbQuery::DropView() { FView.reset(); }

int16_t TNmbQuery::ViewTable() const {
  if (FRequestedCursorType != tctLiveResult && FRequestedCursorType != tctKeySet) return 0;
  const int16_t idx = FImpl->Runner->SingleTable();
  TNmbBaseTable* base = idx > 0 ? FCatalog.GetBaseTable(idx) : nullptr;
  if (!base || !base->GetActive() || FCatalog.ReadOnly || (base->Rights() & kChanges) == 0) return 0;
  // Every column of the table, in its order, under its name and type.
  const std::vector<TColumn>& cols = FImpl->Runner->Columns();
  const TNmbColumnDefs& defs = base->Schema().Columns;
  if (static_cast<int>(cols.size()) != defs.GetCount()) return 0;
  for (size_t i = 0; i < cols.size(); ++i) {
    const TColumn& c = cols[i];
    const TNmbColumnDef& d = defs.GetColumnDef(static_cast<int>(i));
    if (c.BaseTable != 0 || c.BaseColumn != static_cast<int>(i) || !c.Def || c.Def->DataType != d.DataType ||
        c.Name != d.Name)
      return 0;
  }
  return idx;
}

int32_t TNmbQuery::Execute() {
  if (int32_t r = TNmbCommand::Execute(); r < 0) return r;
  if (!FImpl) return 0;
  try {
    DropView();
    if (const int16_t viewIdx = ViewTable(); viewIdx > 0) {
      // The rows' record numbers are all of the result there is; for the
      // whole table not even they are.
      DropResult();
      TNmbBaseTable& base = *FCatalog.GetBaseTable(viewIdx);
      if (FImpl->Runner->WholeTable()) {
        FView = std::make_unique<TView>(FCatalog, base, std::nullopt);
        return std::max<int32_t>(base.RecordCount(), 0);
      }
      std::vector<uint8_t> images;
      std::vector<size_t> order;
      std::vector<int32_t> recNos;
      NmbWithEngineErrors([&] { FImpl->Runner->RunImages(images, std::vector<uint8_t>(), order, recNos); });
      std::vector<int32_t> rows;
      rows.reserve(order.size());
      for (size_t i : order) rows.push_back(recNos[i]);
      FView = std::make_unique<TView>(FCatalog, base, std::move(rows));
      return static_cast<int32_t>(FView->Rows->size());
    }
    const std::vector<TColumn>& cols = FImpl->Runner->Columns();
    // The previous result is emptied and filled again when no cursor reads
    // it any more (its columns are those of this prepared query): making a
    // temporary table's files for every execution costs a small query most of
    // its time. A result a cursor still holds stays with that cursor.
    int16_t idx = 0;
    if (FResultRelIdx > 0) {
      FCatalog.ReleaseRelation(FResultRelIdx);
      bool others = FCatalog.RelationInUse(FResultRelIdx);
      FCatalog.RetainRelation(FResultRelIdx);
      TNmbBaseTable* old = others ? nullptr : FCatalog.GetBaseTable(FResultRelIdx);
      if (old && old->GetActive() && old->ClearDat() >= 0) idx = FResultRelIdx;
    }
    if (idx == 0) {
      DropResult();
      auto schema = std::make_unique<TNmbTableSchema>(kResultLevel);
      for (const TColumn& c : cols) schema->Columns.Add(c.Def->Clone());
      idx = FCatalog.TakeResultTable(*schema);
      if (idx == 0) idx = FCatalog.CreateAndOpenTempTable(TNmbCatalog::kResultTableName, std::move(schema));
      if (idx < 0) return idx;
      FResultRelIdx = idx;
      FCatalog.RetainRelation(idx);
    }
    TNmbBaseTable& result = *FCatalog.GetBaseTable(idx);
    // Filled as a table of its own: no change passes through while it fills.
    result.SetWriteThrough(nullptr);
    result.SetRights(static_cast<uint16_t>(result.Rights() | kNmbRightAppend));
    const TNmbColumnDefs& defs = result.Schema().Columns;
    std::vector<uint8_t> empty(static_cast<size_t>(result.GetRecordSize()));
    if (int16_t r = result.InitRecord(empty.data(), false); r < 0) return r;
    if (FImpl->Runner->PrepareImages(defs)) {
      std::vector<uint8_t> images;
      std::vector<size_t> order;
      std::vector<int32_t> recNos, rows;
      NmbWithEngineErrors([&] { FImpl->Runner->RunImages(images, empty, order, recNos); });
      for (size_t i : order) {
        if (int32_t r = result.AppendRecord(images.data() + i * empty.size(), {}); r < 0) return r;
        rows.push_back(recNos[i]);
      }
      SetResultAccess(result, &rows);
      return static_cast<int32_t>(rows.size());
    }
    std::vector<TRow> rows;
    NmbWithEngineErrors([&] { FImpl->Runner->Run(rows); });
    bool blobs = false;
    for (int c = 0; c < defs.GetCount(); ++c) blobs = blobs || NmbIsBlobColumn(defs.GetColumnDef(c).GetColumnType());
    if (blobs) {
      // Memo and blob values go through the accessor, which stores them.
      TNmbAccessor acc(result, "Statement_ResultSetHolder");
      for (const TRow& row : rows) {
        if (int16_t r = acc.Append(); r < 0) return r;
        for (size_t c = 0; c < cols.size(); ++c)
          if (int16_t r = acc.SetValue(static_cast<int>(c) + 1, row[c], cols[c].Type); r < 0) return r;
        if (int32_t r = acc.Post(); r < 0) return r;
      }
    } else {
      // The values already have the result columns' types: each record
      // image is written field by field and appended as it is.
      std::vector<uint8_t> record(empty.size());
      TNmbDataValue converted;
      for (const TRow& row : rows) {
        record = empty;
        for (size_t c = 0; c < cols.size(); ++c) {
          const TNmbColumnDef& def = defs.GetColumnDef(static_cast<int>(c));
          const TNmbDataValue* v = &row[c];
          if (def.DataType != cols[c].Type && !IsNullValue(row[c], cols[c].Type)) {
            NmbWithEngineErrors([&] { def.DataType->Assign(converted, row[c], cols[c].Type); });
            v = &converted;
          }
          NmbWithEngineErrors([&] {
            def.DataType->WriteField(*v, std::span<uint8_t>(record), static_cast<size_t>(def.Position),
                                     static_cast<size_t>(def.Size));
          });
        }
        if (int32_t r = result.AppendRecord(record.data(), {}); r < 0) return r;
      }
    }
    // Rows of values only (grouped, DISTINCT, set operations, memo and blob
    // columns): read-only.
    SetResultAccess(result, nullptr);
    return static_cast<int32_t>(rows.size());
  } catch (const ENmbEngine& e) {
    DropResult();
    return Recorded(e);
  }
}

void TNmbQuery::SetResultAccess(TNmbBaseTable& result, const std::vector<int32_t>* rows) {
  const int16_t baseIdx = rows ? FImpl->Runner->SingleTable() : 0;
  TNmbBaseTable* base = baseIdx > 0 ? FCatalog.GetBaseTable(baseIdx) : nullptr;
  const bool live = base && WantsLive() && !FCatalog.ReadOnly && (base->Rights() & kChanges) != 0;
  const uint16_t others = static_cast<uint16_t>(result.Rights() & ~kChanges);
  if (!live) {
    result.SetWriteThrough(nullptr);
    result.SetRights(others);
    return;
  }
  std::vector<int> baseColumns;
  for (const TColumn& c : FImpl->Runner->Columns()) baseColumns.push_back(c.BaseTable == 0 ? c.BaseColumn : -1);
  result.SetWriteThrough(std::make_shared<TLiveRows>(*base, result, std::move(baseColumns), *rows));
  result.SetRights(static_cast<uint16_t>(others | (base->Rights() & kChanges)));
}

void TNmbQuery::Unprepare() {
  DropResult();
  DropView();
  FImpl.reset();
  TNmbCommand::Unprepare();
}

void TNmbQuery::GetTouchedTables(TNmbTouchedTables& touched) const {
  TNmbCommand::GetTouchedTables(touched);
  if (FImpl) FImpl->Runner->GetTables(touched);
}

TNmbSubQueryFactory NmbQuerySubQueryFactory(TNmbCatalog& catalog, TNmbServices& services,
                                            TNmbSqlVariableList* parameters) {
  TRunEnv env{catalog, services, parameters};
  return [env](const TNmbSqlQuery& q, TNmbExprContext& outer) -> std::unique_ptr<TNmbSubQueryValues> {
    return std::make_unique<TSubQueryValues>(env, q, outer);
  };
}

}  // namespace nmb
