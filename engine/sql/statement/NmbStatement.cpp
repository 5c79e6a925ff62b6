#include "NmbStatement.h"

#include <algorithm>
#include <cmath>

#include "NmbCursorApi.h"
#include "NmbDdlCommand.h"
#include "NmbDmlCommand.h"
#include "NmbMessages.h"
#include "NmbQuery.h"
#include "NmbServices.h"
#include "NmbSqlCondition.h"
#include "NmbSqlLiterals.h"
#include "NmbSqlParser.h"
#include "NmbSqlTreeWalk.h"
#include "NmbText.h"
#include "NmbTypeCharset.h"
#include "NmbTypeDates.h"
#include "NmbTypeLayout.h"
#include "NmbTypeString.h"
#include "NmbWriteCommand.h"

namespace nmb {

namespace {

constexpr int kParamLevel = 6;
constexpr int32_t kDefaultStringLength = 255;

constexpr int16_t kApiBadParamValue = -43;
constexpr int16_t kApiNotPrepared = -46;
constexpr int16_t kApiTableLocked = -47;
constexpr int16_t kApiSyntaxError = -59;
constexpr int16_t kApiCannotExecute = -60;
constexpr int16_t kApiCannotPrepare = -64;

bool IsBlobCode(int code) { return code == nmbBlob || code == TNmbStatement::kParamBlobToo; }

// The type a parameter is declared with; null for one typed by its first value.
const TNmbDataType* DeclaredType(int16_t code, int32_t spec) {
  switch (code) {
    case TNmbStatement::kParamUntyped:
    case TNmbStatement::kParamUntypedToo:
      return nullptr;
    case nmbString:
      if (spec > kNmbStringMaxLength) return TNmbDataType::GetStringType(nmbMemo, true, kParamLevel, 0);
      return TNmbDataType::GetStringType(nmbString, true, kParamLevel, spec <= 0 ? kDefaultStringLength : spec);
    case nmbMemo:
      return TNmbDataType::GetStringType(nmbString, true, kParamLevel, 0);
    case nmbBlob:
    case TNmbStatement::kParamBlobToo:
      return TNmbDataType::GetBinaryType(true, kParamLevel);
    case nmbWideString:
      if (spec > kNmbWideStringMaxLength) return TNmbDataType::GetStringType(nmbWideMemo, true, kParamLevel, 0);
      return TNmbDataType::GetStringType(nmbWideString, true, kParamLevel, spec <= 0 ? kDefaultStringLength : spec);
    case nmbWideMemo:
      return TNmbDataType::GetStringType(nmbWideString, true, kParamLevel, 0);
    default:
      if (code < 0) return nullptr;
      return TNmbDataType::GetDataType(code, true, kParamLevel);
  }
}

// Sets `v` of date-time type `t` from days since 1899-12-30; false when the
// value is no date.
bool SetFromDays(const TNmbDataType* t, double days, TNmbDataValue& v) {
  if (t->ColumnType() == nmbTime) {
    double ms = std::round((days - std::floor(days)) * kNmbMillisPerDay);
    t->SetTime(v, static_cast<int64_t>(ms) * kNmbTicksPerMilli);
    return true;
  }
  std::optional<TNmbTimeStamp> ts = NmbDateTimeToTimeStamp(days);
  if (!ts) return false;
  if (t->ColumnType() == nmbDate)
    t->SetDate(v, ts->Date);
  else
    t->SetTimeStamp(v, *ts);
  return true;
}

// The value a text spells as an SQL literal of a number, date, time or
// timestamp, with its type; any other text is a wide string.
const TNmbDataType* LiteralValue(std::string_view text, TNmbDataValue& v) {
  const size_t dots = std::count(text.begin(), text.end(), '.');
  double days = 0;
  int code = 0;
  if (text.find('_') != std::string_view::npos) {
    if (NmbSqlTextToTimeStamp(text, days)) code = nmbDateTime;
  } else if (dots == 2) {
    if (NmbSqlTextToDate(text, days)) code = nmbDate;
  } else if (text.find(':') != std::string_view::npos) {
    if (NmbSqlTextToTime(text, days)) code = nmbTime;
  }
  if (code) {
    const TNmbDataType* t = TNmbDataType::GetDateTimeType(code, true, kParamLevel);
    if (SetFromDays(t, days, v)) return t;
  }
  int64_t i;
  double d;
  if (dots <= 1 && NmbSqlTextToInt64(text, i)) {
    const TNmbDataType* t = TNmbDataType::GetDataType(nmbInt64, true, kParamLevel);
    t->SetInteger(v, i);
    return t;
  }
  if (dots <= 1 && NmbSqlTextToFloat(text, d)) {
    const TNmbDataType* t = TNmbDataType::GetFloatType(true, kParamLevel, 4);
    t->SetDouble(v, d);
    return t;
  }
  const TNmbDataType* t = TNmbDataType::GetStringType(nmbWideString, true, kParamLevel, 0);
  t->ConvertFromString(v, text);
  return t;
}

// `text` converted to `t`: the SQL forms first for dates and times, then the
// type's own text conversion. A text longer than a string type's declared
// length is refused (43) rather than cut.
void ConvertText(const TNmbDataType* t, std::string_view text, TNmbDataValue& v) {
  if (auto* st = dynamic_cast<const TNmbStringType*>(t); st && !st->IsUnlimited()) {
    size_t len = t->ColumnType() == nmbWideString ? NmbUtf8ToUtf16(text).size() : text.size();
    if (len > static_cast<size_t>(st->MaxLength())) throw ENmbEngine::Fmt(43, {std::string(text)});
  }
  double days;
  const int code = t->ColumnType();
  const bool sqlForm = (code == nmbDate && NmbSqlTextToDate(text, days)) ||
                       (code == nmbTime && NmbSqlTextToTime(text, days)) ||
                       (code == nmbDateTime && NmbSqlTextToTimeStamp(text, days));
  if (sqlForm && SetFromDays(t, days, v)) return;
  t->ConvertFromString(v, text);
}

// Holds the locks of one execution and gives them back on every path.
class TLockGroup {
 public:
  TLockGroup(TNmbCatalog& c, const TNmbRelationVector& rels, bool write) : C(c), Rels(rels), Write(write) {}
  int16_t Acquire() {
    int16_t r = Write ? C.AcquireWriteLocks(Rels) : C.AcquireReadLocks(Rels);
    Held = r >= 0;
    return r;
  }
  ~TLockGroup() {
    if (!Held) return;
    if (Write)
      C.ReleaseWriteLocks(Rels);
    else
      C.ReleaseReadLocks(Rels);
  }
  TLockGroup(const TLockGroup&) = delete;
  TLockGroup& operator=(const TLockGroup&) = delete;

 private:
  TNmbCatalog& C;
  const TNmbRelationVector& Rels;
  bool Write;
  bool Held = false;
};

void Strike(TNmbRelationVector& v, const TNmbRelationVector& managed) {
  std::erase_if(v, [&](int16_t r) { return std::find(managed.begin(), managed.end(), r) != managed.end(); });
}

// Whether `c` is a query or write command that reads or writes table `name`.
bool UsesTable(TNmbCommand& c, const std::string& name) {
  if (!dynamic_cast<TNmbDmlCommand*>(&c)) return false;
  const std::vector<std::string> tables = NmbGetTableList(c.SqlCommand());
  return std::any_of(tables.begin(), tables.end(), [&](const std::string& t) { return NmbSameText(t, name); });
}

// Per command of the list: whether it reads or writes a table that an
// earlier command of the same text creates, restructures or drops. Such a
// command is set up only when it comes to run: at prepare time its table is
// not there yet, or not in the shape it will have.
std::vector<bool> LateCommands(const TNmbCommandList& commands) {
  std::vector<std::string> defined;
  std::vector<bool> late;
  for (int i = 0; i < commands.Count(); ++i) {
    TNmbCommand& c = commands.Item(i);
    late.push_back(std::any_of(defined.begin(), defined.end(), [&](const std::string& d) { return UsesTable(c, d); }));
    if (dynamic_cast<TNmbDdlCommand*>(&c)) defined.push_back(c.SqlCommand().FTableName);
  }
  return late;
}

}  // namespace

TNmbResultCursorMaker& NmbResultCursorMaker() {
  static TNmbResultCursorMaker maker = NmbCursorCreateOnResult;
  return maker;
}

TNmbStatement::TNmbStatement(TNmbCatalog& catalog, TNmbServices& services, int16_t compat)
    : FCompat(compat), FCatalog(catalog), FServices(services), FCommands(catalog, services) {
  // Statements compile defaults, computed columns and checks, and the tables
  // they write enforce them.
  NmbInstallSqlExpressions();
}

TNmbStatement::~TNmbStatement() { FCommands.Unprepare(); }

// ------------------------------------------------------------------- text

namespace {

// The command of a syntax node's kind; null for a node of no known kind.
std::unique_ptr<TNmbCommand> NewCommand(TNmbCatalog& catalog, TNmbServices& services,
                                        std::unique_ptr<TNmbSqlCommand> node) {
  TNmbSqlCommand* n = node.get();
  auto make = [&]<class T>() -> std::unique_ptr<TNmbCommand> {
    return std::make_unique<T>(catalog, services, std::move(node));
  };
  if (dynamic_cast<TNmbSqlQuery*>(n)) return make.operator()<TNmbQuery>();
  if (dynamic_cast<TNmbSqlUpdateCommand*>(n)) return make.operator()<TNmbUpdateCommand>();
  if (dynamic_cast<TNmbSqlInsertCommand*>(n)) return make.operator()<TNmbInsertCommand>();
  if (dynamic_cast<TNmbSqlDeleteCommand*>(n)) return make.operator()<TNmbDeleteCommand>();
  if (dynamic_cast<TNmbSqlCreateTableCommand*>(n) || dynamic_cast<TNmbSqlCreateIndexCommand*>(n) ||
      dynamic_cast<TNmbSqlCreateFulltextIndexCommand*>(n))
    return make.operator()<TNmbCreateCommand>();
  if (dynamic_cast<TNmbSqlAlterTableCommand*>(n)) return make.operator()<TNmbAlterTableCommand>();
  if (dynamic_cast<TNmbSqlDropCommand*>(n)) return make.operator()<TNmbDropCommand>();
  if (dynamic_cast<TNmbSqlUpdateIndexCommand*>(n)) return make.operator()<TNmbUpdateIndexCommand>();
  return nullptr;
}

}  // namespace

int16_t TNmbStatement::SetText(const std::string& text) {
  FCommands.Unprepare();
  FCommands.Clear();
  FPrepared = false;
  FErrorRow = FErrorCol = 0;
  TSqlParser parser;
  parser.FIsOdbcCompatible = FCompat > 0;
  parser.FAllowLocalFormats = false;
  parser.SetStatementText(text);
  try {
    for (auto node = parser.ParseFirstStatement(&FCatalog); node; node = parser.ParseNextStatement(&FCatalog)) {
      NmbOptimizeSqlCommand(*node);
      if (auto cmd = NewCommand(FCatalog, FServices, std::move(node))) FCommands.Add(std::move(cmd));
    }
  } catch (const ESqlParser& e) {
    FCommands.Clear();
    FErrorRow = e.ErrorLineNo;
    FErrorCol = e.ErrorCharNo;
    FServices.LastError.SetLastError(e);
    return kApiSyntaxError;
  } catch (...) {
    FCommands.Clear();
    throw;
  }
  return 0;
}

// ------------------------------------------------------------- parameters

int16_t TNmbStatement::AddParam(const std::string& name, int16_t typeCode, int32_t spec) {
  // A second declaration is refused inside (71) and not reported.
  if (FParameters.Find(name)) return 0;
  const TNmbDataType* type = DeclaredType(typeCode, spec);
  TNmbSqlVariable& v = FParameters.FindOrAdd(name);
  v.SetDataType(type);
  v.SetNull();
  FDeclaredCodes[&v] = typeCode;
  return 0;
}

int16_t TNmbStatement::ClearParams() {
  for (int i = 0; i < FParameters.Count(); ++i) FParameters.Item(i).SetNull();
  return 0;
}

int16_t TNmbStatement::SetParamValue(const std::string& name, std::string_view value, int32_t length) {
  TNmbSqlVariable* v = FParameters.Find(name);
  if (!v) {
    FServices.LastError.SetLastError(50, {name});
    return kApiBadParamValue;
  }
  auto declared = FDeclaredCodes.find(v);
  const int16_t code = declared == FDeclaredCodes.end() ? kParamUntyped : declared->second;
  const TNmbDataType* type = v->DataType();
  if (type && IsBlobCode(type->ColumnType())) {
    if (length > 0) {
      auto bytes = value.substr(0, std::min<size_t>(value.size(), static_cast<size_t>(length)));
      TNmbDataValue tmp;
      type->SetBytes(tmp, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      v->Assign(tmp, type);
    } else {
      v->SetNull();
    }
    return 0;
  }
  if (length == -1) {
    if (!type) v->SetDataType(TNmbDataType::GetNullType());
    v->SetNull();
    return 0;
  }
  // A parameter declared of unknown type takes the type of each value's
  // literal; one declared without a type takes that of its first value.
  const bool typedByValue = code == kParamUnknownType || !type || type->ColumnType() == nmbNullType;
  try {
    TNmbDataValue tmp;
    if (typedByValue) {
      const TNmbDataType* t = LiteralValue(value, tmp);
      v->SetDataType(t);
      v->Assign(tmp, t);
      return 0;
    }
    ConvertText(type, value, tmp);
    v->Assign(tmp, type);
    return 0;
  } catch (const ENmbConvertError&) {
    FServices.LastError.SetLastError(
        44, {"\"" + std::string(value) + "\"->" + (type ? type->SqlName() : std::string("?"))});
    return kApiBadParamValue;
  } catch (const ENmbEngine& e) {
    FServices.LastError.SetLastError(e);
    return nmbApiEngineError;
  }
}

// ---------------------------------------------------------------- prepare

TNmbQuery* TNmbStatement::LastQuery() const {
  for (int i = FCommands.Count(); i-- > 0;)
    if (auto* q = dynamic_cast<TNmbQuery*>(&FCommands.Item(i))) return q;
  return nullptr;
}

int32_t TNmbStatement::RunPhases() {
  if (int32_t r = FCommands.Split(); r < 0) return r;
  FLate = LateCommands(FCommands);
  FLateReady.assign(FLate.size(), false);
  for (int i = 0; i < FCommands.Count(); ++i)
    if (!FLate[static_cast<size_t>(i)])
      if (int32_t r = FCommands.Item(i).SetupTables(FParameters); r < 0) return r;
  for (int i = 0; i < FCommands.Count(); ++i)
    if (!FLate[static_cast<size_t>(i)])
      if (int32_t r = FCommands.Item(i).InitExecution(); r < 0) return r;
  return 0;
}

int16_t TNmbStatement::Prepare(int32_t cursorKind) {
  switch (cursorKind) {
    case 0:
      FRequestedCursorType = tctStatic;
      break;
    case 1:
      FRequestedCursorType = tctKeySet;
      break;
    case 2:
      FRequestedCursorType = tctLiveResult;
      break;
    default:
      break;
  }
  if (FPrepared) Unprepare();
  for (int i = 0; i < FCommands.Count(); ++i)
    if (auto* q = dynamic_cast<TNmbQuery*>(&FCommands.Item(i))) q->SetRequestedCursorType(FRequestedCursorType);
  int32_t r;
  try {
    r = RunPhases();
  } catch (const ENmbEngine& e) {
    FCommands.Unprepare();
    FServices.LastError.SetLastError(e);
    FLastPrepareResult = kApiCannotPrepare;
    return kApiCannotPrepare;
  } catch (...) {
    FCommands.Unprepare();
    throw;
  }
  FLastPrepareResult = r;
  if (r < 0) {
    FCommands.Unprepare();
    return kApiCannotPrepare;
  }
  FPrepared = true;
  return 0;
}

int16_t TNmbStatement::Unprepare() {
  FCommands.Unprepare();
  FLateReady.assign(FLateReady.size(), false);
  FPrepared = false;
  return 0;
}

// ---------------------------------------------------------------- execute

int32_t TNmbStatement::RunCommands() {
  try {
    FCommands.UpdateParameterValues(FParameters);
    // The rows the write commands touched; a text of queries only (a
    // SELECT) answers with the rows of its last result.
    int64_t sum = 0;
    int32_t rows = 0;
    bool queriesOnly = true;
    for (int i = 0; i < FCommands.Count(); ++i) {
      TNmbCommand& c = FCommands.Item(i);
      if (c.IsCorrelated()) continue;
      if (dynamic_cast<TNmbDdlCommand*>(&c)) LetGoOfTable(i);
      int32_t r = FLate[static_cast<size_t>(i)] ? RunLate(i) : c.Execute();
      if (r < 0) return r;
      if (dynamic_cast<TNmbQuery*>(&c)) {
        rows = r;
      } else {
        queriesOnly = false;
        sum += r;
      }
    }
    return queriesOnly ? rows : static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
  } catch (const ENmbEngine& e) {
    int16_t r = FServices.LastError.SetLastError(e);
    if (r == -kNmbErrAlreadyRecorded) r = static_cast<int16_t>(-FServices.LastError.Get().Code);
    return r < 0 ? r : int32_t(kApiCannotExecute);
  } catch (const std::exception& e) {
    FServices.LastError.SetLastError(52, {e.what()});
    return -52;
  }
}

// The prepared query and write commands hold their tables open (a use of
// the catalog slot, which the catalog's drop, rename and restructuring
// refuse). Before table definition `i` runs, every other command of the
// text that is set up over its table lets go of it; it is set up again when
// it next runs, as a late command, over the table as the definition left it.
void TNmbStatement::LetGoOfTable(int i) {
  const std::string& name = FCommands.Item(i).SqlCommand().FTableName;
  for (int k = 0; k < FCommands.Count(); ++k) {
    const auto at = static_cast<size_t>(k);
    if (k == i || (FLate[at] && !FLateReady[at]) || !UsesTable(FCommands.Item(k), name)) continue;
    FCommands.Item(k).Unprepare();
    FLate[at] = true;
    FLateReady[at] = false;
  }
}

// A command set up when it first runs (see LateCommands): setup and init
// now, once per preparation, then its own table locks around its execution,
// since the statement's locks were taken before its tables were known.
int32_t TNmbStatement::RunLate(int i) {
  TNmbCommand& c = FCommands.Item(i);
  if (!FLateReady[static_cast<size_t>(i)]) {
    int32_t r = c.SetupTables(FParameters);
    if (r >= 0) r = c.InitExecution();
    if (r < 0) {
      c.Unprepare();
      return r;
    }
    FLateReady[static_cast<size_t>(i)] = true;
  }
  c.UpdateParameterValues(FParameters);
  TNmbTouchedTables touched;
  c.GetTouchedTables(touched);
  TLockGroup writes(FCatalog, touched.Written, true);
  if (writes.Acquire() < 0) return kApiTableLocked;
  TLockGroup reads(FCatalog, touched.Read, false);
  if (reads.Acquire() < 0) return kApiTableLocked;
  return c.Execute();
}

int32_t TNmbStatement::Execute() {
  if (!FPrepared) return kApiNotPrepared;
  TNmbTouchedTables touched;
  FCommands.GetTouchedTables(touched);
  Strike(touched.Read, touched.Managed);
  Strike(touched.Written, touched.Managed);
  // A statement that writes outside a transaction is a transaction of its
  // own: when it reports its rows, they are with the operating system, and
  // when it fails (a full disk among other things), nothing of it stays. A
  // single-file database has no transactions: its tables are flushed.
  const bool writes = !touched.Written.empty() && touched.Written.front() > 0;
  bool own = false;
  if (writes && FServices.IsolationLevel == tilNone && FCatalog.CanEndTransaction()) {
    // Table definitions, and the emptying of a whole table (which starts its
    // numbering again and is no logged change), are left out.
    bool whole = false;
    for (int i = 0; i < FCommands.Count(); ++i) {
      TNmbCommand& c = FCommands.Item(i);
      auto* del = dynamic_cast<TNmbDeleteCommand*>(&c);
      whole = whole || dynamic_cast<TNmbDdlCommand*>(&c) || (del && del->EmptiesWholeTable());
    }
    if (!whole) {
      TNmbLastErrorInfo before = FServices.LastError.Get();
      own = FCatalog.BeginTransaction() == 0;
      if (!own) FServices.LastError.Restore(before);
    }
  }
  int32_t r;
  bool locked = false;
  {
    TLockGroup writeLocks(FCatalog, touched.Written, true);
    TLockGroup readLocks(FCatalog, touched.Read, false);
    locked = writeLocks.Acquire() < 0 || readLocks.Acquire() < 0;
    r = locked ? kApiTableLocked : RunCommands();
  }
  if (own) {
    if (r >= 0) {
      if (FCatalog.EndTransaction(true) < 0) r = -FServices.LastError.Get().Code;
    } else {
      // The statement's own failure is the one to report.
      TNmbLastErrorInfo failure = FServices.LastError.Get();
      FCatalog.EndTransaction(false);
      FServices.LastError.Restore(failure);
    }
  } else if (writes && FServices.IsolationLevel == tilNone && r >= 0) {
    for (int16_t idx : touched.Written) {
      if (idx < 0) break;
      TNmbBaseTable* t = idx > 0 ? FCatalog.GetBaseTable(idx) : nullptr;
      if (t && t->GetActive() && t->Flush() < 0) {
        r = -FServices.LastError.Get().Code;
        break;
      }
    }
  }
  if (locked) return kApiTableLocked;
  FLastCommandResult = r;
  return r < 0 ? kApiCannotExecute : r;
}

// ----------------------------------------------------------------- result

int32_t TNmbStatement::ResultCursor(int16_t sessHdl) {
  TNmbQuery* q = LastQuery();
  if (!q || (q->ResultRelIdx() <= 0 && q->ViewRelIdx() <= 0)) return 0;
  if (!NmbResultCursorMaker()) {
    FServices.LastError.SetLastError(nmbErrNotSupported, {std::string("result cursors (not built yet)")});
    return nmbApiEngineError;
  }
  if (q->ViewRelIdx() > 0)
    return NmbResultCursorMaker()(sessHdl, FCatalog.CalcRltnHdl(q->ViewRelIdx()), "ResultTable", kNmbNoIndex,
                                  q->ViewRows());
  return NmbResultCursorMaker()(sessHdl, FCatalog.CalcRltnHdl(q->ResultRelIdx()), "ResultTable", q->ResultIndexNo(),
                                nullptr);
}

}  // namespace nmb
