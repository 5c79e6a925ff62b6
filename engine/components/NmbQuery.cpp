/*
 * Holds a query's SQL as lines, parses its parameter names lazily, and turns the text into an
 * engine statement on the database's session. Running a query takes a fixed order: Prepare creates
 * and prepares the statement, TakeMasterValues fills unbound parameters from the master data set,
 * BindParams sends each value as text, and the statement is executed, optionally yielding a result
 * cursor. stmt_, prepared_ and declared_lengths_ are shared by these steps; UnPrepare resets them.
 * A query that was not prepared beforehand is prepared for one run and unprepared again
 * afterwards.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "DbError.h"
#include "NmbDataSet.h"
#include "NmbDatabase.h"
#include "NmbFormat.h"
#include "NmbMessages.h"
#include "NmbSessionApi.h"
#include "NmbStatementApi.h"
#include "NmbText.h"

namespace nmb::components {

namespace {

// Prepare passes this code to RaiseSyntaxError, which reports the row and column; other negative
// codes become ordinary errors.
constexpr int16_t kApiSyntaxError = -59;
// Statement kinds for NmbStmtPrepare, chosen in Prepare from RequestLive and RequestStable.
constexpr int32_t kKindStatic = 0, kKindKeySet = 1, kKindLive = 2;

// The engine type a parameter is declared with.
int16_t ParamTypeCode(TFieldType t) {
  // Types without a case get -99, which is passed to NmbStmtAddParam unchanged.
  switch (t) {
    case ftString:
    case ftFixedChar:
      return 1;
    case ftSmallint:
    case ftWord:
      return 2;
    case ftInteger:
      return 16;
    case ftBoolean:
      return 5;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
      return 3;
    case ftDate:
      return 6;
    case ftTime:
      return 13;
    case ftDateTime:
      return 17;
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
      return 11;
    case ftAutoInc:
      return 9;
    case ftMemo:
      return 7;
    case ftWideString:
    case ftFixedWideChar:
      return 18;
    case ftLargeint:
      return 20;
    case ftGuid:
      return 21;
    case ftWideMemo:
      return 19;
    case ftByte:
      return 4;
    default:
      return -99;
  }
}

bool IsTextParam(TFieldType t) {
  return t == ftString || t == ftFixedChar || t == ftWideString || t == ftFixedWideChar;
}

bool IsBlobParam(TFieldType t) {
  return t == ftBytes || t == ftVarBytes || t == ftBlob || t == ftGraphic || t == ftFmtMemo || t == ftParadoxOle;
}

// The text length of a parameter value as the engine counts it.
int32_t TextLength(const TParam& p) {
  // A null value counts as 0, so Prepare declares a null text parameter without Size with length
  // 1.
  if (p.IsNull()) return 0;
  // Wide strings are counted in UTF-16 code units, all others in bytes.
  if (p.DataType == ftWideString || p.DataType == ftFixedWideChar)
    return static_cast<int32_t>(p.Value().AsWide().size());
  return static_cast<int32_t>(p.Value().AsString().size());
}

std::string TwoDigits(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// The text a parameter value is sent as.
std::string ParamText(const TParam& p, bool& raw) {
  raw = false;
  const TVariant& v = p.Value();
  switch (v.Type()) {
    case varBytes:
      raw = IsBlobParam(p.DataType);
      return v.RawBytes();
    case varShortInt:
    case varByte:
    case varSmallint:
    case varInteger:
    case varInt64:
      return std::to_string(v.AsInt64());
    case varSingle:
    case varDouble:
    case varCurrency:
      return v.AsString();
    case varDate: {
      const double d = v.AsDouble();
      TDateParts t = DecodeDateTime(d);
      char b[64];
      // Time only when the type is ftTime, or when the type is neither ftDate nor ftDateTime and
      // the whole-day part is 0 (e.g. 0.5 with ftUnknown).
      if (p.DataType == ftTime || (p.DataType != ftDate && std::trunc(d) == 0 && p.DataType != ftDateTime)) {
        std::snprintf(b, sizeof b, "%02d:%02d:%02d.%03d", t.Hour, t.Minute, t.Second, t.Millisecond);
      } else if (p.DataType == ftDate || d == std::trunc(d)) {
        std::snprintf(b, sizeof b, "%02d.%02d.%04d", t.Day, t.Month, t.Year);
      } else {
        // The combined form does not pad day and month.
        std::snprintf(b, sizeof b, "%d.%d.%04d_%02d:%02d:%02d.%03d", t.Day, t.Month, t.Year, t.Hour, t.Minute, t.Second,
                      t.Millisecond);
      }
      return b;
    }
    case varOleStr:
      // A wide string for a blob parameter is sent as two zero bytes followed by its UTF-16 code
      // units in memory byte order.
      if (IsBlobParam(p.DataType)) {
        raw = true;
        std::u16string w = v.AsWide();
        std::string bytes(2, '\0');
        bytes.append(reinterpret_cast<const char*>(w.data()), w.size() * 2);
        return bytes;
      }
      return v.AsString();
    case varBoolean:
      return v.AsBoolean() ? "true" : "false";
    case varString:
      raw = IsBlobParam(p.DataType);
      return v.RawBytes();
    default:
      // Null values never get here, since BindParams handles them first.
      throw EDatabaseError("Unknown SQL parameter type.");
  }
}

}  // namespace

// Follows the master data source of a query.
class TMasterLink : public TDataLink {
 public:
  // Each activation, data change or scroll of the master reaches MasterChanged.
  explicit TMasterLink(TNmbQuery& q) : query_(q) {}

 protected:
  void ActiveChanged() override { query_.MasterChanged(); }
  void DataSetChanged() override { query_.MasterChanged(); }
  void DataSetScrolled() override { query_.MasterChanged(); }

 private:
  TNmbQuery& query_;
};

TNmbQuery::TNmbQuery(TComponent* owner) : TNmbDataSet(owner) {}

TNmbQuery::~TNmbQuery() {
  try {
    // Close already unprepares; the second call then finds stmt_ zero and only resets state.
    Close();
    UnPrepare();
  } catch (...) {
    // A destructor cannot raise; the session frees what is left.
  }
  master_link_.reset();
}

// ---- SQL text. ----

std::string TNmbQuery::Text() const {
  std::string out;
  for (size_t i = 0; i < sql_.size(); ++i) {
    // Lines are joined with CRLF, with none after the last.
    if (i) out += "\r\n";
    out += sql_[i];
  }
  return out;
}

void TNmbQuery::SetLines(std::vector<std::string> lines) {
  // The open cursor and the prepared statement belong to the old text, so both go before it is
  // replaced.
  Close();
  UnPrepare();
  sql_ = std::move(lines);
  // Parsed when first asked for: a text built line by line is parsed once.
  if (ParamCheck) params_stale_ = true;
}

TParams& TNmbQuery::Params() {
  if (params_stale_) {
    params_stale_ = false;
    TParams fresh;
    // Rebuilt from the names in the text; AssignValues carries values over from the old list.
    for (const std::string& name : TParams::ParseSQL(Text())) fresh.Add(name);
    fresh.AssignValues(params_);
    params_ = fresh;
  }
  return params_;
}

void TNmbQuery::SetSQL(const std::vector<std::string>& lines) {
  // Setting the same lines keeps the query open and prepared.
  if (lines == sql_) return;
  SetLines(lines);
}

void TNmbQuery::AddSQL(const std::string& line) {
  // Each call closes and unprepares; the parameters are parsed once, on the next Params().
  std::vector<std::string> lines = sql_;
  lines.push_back(line);
  SetLines(std::move(lines));
}

void TNmbQuery::SetText(const std::string& text) {
  if (text == Text()) return;
  std::vector<std::string> lines;
  size_t start = 0;
  // The <= keeps a final empty line, so "a\n" gives {"a", ""} and "a\r\nb" gives {"a", "b"},
  // matching what Text() rebuilds.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  SetLines(std::move(lines));
}

void TNmbQuery::CheckText() const {
  const std::string t = Text();
  // Text made only of spaces, tabs and line breaks counts as empty.
  if (t.find_first_not_of(" \t\r\n") == std::string::npos) throw EDatabaseError("The SQL statement contains no text");
}

// ---- Prepare. ----

void TNmbQuery::RaiseSyntaxError(int16_t apiCode) {
  int32_t row = 0, col = 0;
  NmbStmtGetErrorPos(stmt_, row, col);
  const int16_t sess = SessionHandle();
  int16_t reason = 0;
  std::string engineMsg;
  if (NmbSessGetLastError(sess, reason, engineMsg, 4096) != 0) engineMsg.clear();
  std::string line;
  // Row and column are 1-based; the line is cut after the column, so row 2, col 5 of "FROM Xyz"
  // shows "FROM ".
  if (row >= 1 && static_cast<size_t>(row) <= sql_.size()) {
    line = sql_[static_cast<size_t>(row - 1)];
    if (col >= 1 && static_cast<size_t>(col) <= line.size()) line = line.substr(0, static_cast<size_t>(col));
  }
  const std::string apiMsg = NmbFormat(std::string(NmbApiMessage(apiCode)), {row, col});
  std::string message = NmbFormat("%s: \r\n%s\r\n%s.", {apiMsg, line, engineMsg});
  // The statement is freed before raising, so a failed Prepare leaves stmt_ 0.
  UnPrepare();
  throw ENimbraSQLError(apiCode, reason, message, row, col);
}

void TNmbQuery::Prepare() {
  // Preparing again drops the earlier statement first.
  if (prepared_) UnPrepare();
  CheckText();
  TNmbDatabase* db = OpenDatabase();
  const int16_t sess = db->Handle();
  const int32_t hdl = NmbStmtCreate(sess);
  // A negative handle is the engine's error code.
  if (hdl < 0) NmbRaiseError("Preparing SQL statement", sess, static_cast<int16_t>(hdl));
  stmt_ = hdl;
  // Builds the exception before UnPrepare clears the statement; a syntax error raises inside
  // RaiseSyntaxError and never reaches the rest.
  auto fail = [&](int32_t rc) {
    if (rc == kApiSyntaxError) RaiseSyntaxError(static_cast<int16_t>(rc));
    std::exception_ptr e = NmbMakeError("Preparing SQL statement", sess, static_cast<int16_t>(rc));
    UnPrepare();
    std::rethrow_exception(e);
  };
  int32_t rc = NmbStmtSetSqlText(stmt_, Text());
  if (rc < 0) fail(rc);
  // Only text parameters are recorded here, as name and declared length.
  declared_lengths_.clear();
  // Refreshes params_ if the text changed, so the loop sees the current names.
  Params();
  for (int i = 0; i < params_.Count(); ++i) {
    TParam& p = params_[i];
    int32_t spec = 0;
    if (IsTextParam(p.DataType)) {
      // The declared length is the parameter's size or the longest value
      // seen; a longer value later prepares again rather than being cut.
      spec = p.Size >= 1 ? p.Size : std::max(1, TextLength(p));
      declared_lengths_.emplace_back(p.Name, spec);
    }
    rc = NmbStmtAddParam(stmt_, p.Name, ParamTypeCode(p.DataType), spec);
    if (rc < 0) fail(rc);
  }
  // RequestLive false gives static; RequestLive with RequestStable gives key set; otherwise live.
  const int32_t kind = !RequestLive ? kKindStatic : (RequestStable ? kKindKeySet : kKindLive);
  rc = NmbStmtPrepare(stmt_, kind);
  if (rc < 0) fail(rc);
  prepared_ = true;
}

void TNmbQuery::UnPrepare() {
  if (stmt_ > 0) {
    const int32_t h = stmt_;
    // Cleared before the engine calls, so the query counts as unprepared even if they raise.
    stmt_ = 0;
    // A statement that failed before NmbStmtPrepare is only deleted.
    if (prepared_) NmbStmtUnprepare(h);
    NmbStmtDelete(h);
  }
  prepared_ = false;
  // A closed query holds its database only while prepared.
  if (!Active()) ReleaseDatabase();
}

// ---- Parameters. ----

void TNmbQuery::TakeMasterValues() {
  // Without a master data set the parameters stay as set.
  if (!master_source_ || !master_source_->DataSet()) return;
  TDataSet& master = *master_source_->DataSet();
  Params();
  for (int i = 0; i < params_.Count(); ++i) {
    TParam& p = params_[i];
    // Values the caller bound are kept; the rest come from the master field of the same name.
    if (p.Bound()) continue;
    TField& f = master.FieldByName(p.Name);
    // A field's type is adopted only when the parameter has none.
    if (p.DataType == ftUnknown) p.DataType = f.DataType();
    p.SetValue(f.Value());
    p.SetBound(false);  // taken from the master: taken again next time
  }
}

void TNmbQuery::BindParams() {
  Params();
  // A text value longer than its declaration prepares again with room.
  for (const auto& [name, declared] : declared_lengths_) {
    TParam* p = params_.FindParam(name);
    // Only parameters without Size grow: declared 4, value "abcde" of length 5 prepares again with
    // 5; one reprepare recomputes every length, hence the break.
    if (p && p->Size < 1 && TextLength(*p) > declared) {
      const bool was = prepared_;
      UnPrepare();
      Prepare();
      prepared_ = was || prepared_;
      break;
    }
  }
  // Earlier values are cleared so every parameter is set anew from params_.
  NmbStmtClearParams(stmt_);
  for (int i = 0; i < params_.Count(); ++i) {
    TParam& p = params_[i];
    // A parameter with an explicit Size is never widened; a longer value raises instead.
    if (p.Size >= 1 && IsTextParam(p.DataType) && TextLength(p) > p.Size)
      throw EDatabaseError(NmbFormat("Cannot set parameter \"%s\" to \"%s\": the value is longer than %d characters",
                                     {p.Name, p.AsString(), p.Size}));
    int16_t rc;
    std::string text;
    if (p.IsNull()) {
      // Null is sent as empty text with length -1.
      rc = NmbStmtSetParamValue(stmt_, p.Name, "", -1);
    } else {
      bool raw = false;
      text = ParamText(p, raw);
      rc = NmbStmtSetParamValue(stmt_, p.Name, text, static_cast<int32_t>(text.size()));
    }
    if (rc < 0)
      NmbRaiseExpressionError(SessionHandle(), rc, NmbFormat("Cannot set parameter \"%s\" to \"%s\"", {p.Name, text}));
  }
}

// ---- Open, execute, close. ----

int32_t TNmbQuery::Run(const char* context, bool wantCursor) {
  CheckText();
  // Stays -1 unless the statement executes without error.
  rows_affected_ = -1;
  const bool wasPrepared = prepared_;
  int32_t rc = 0;
  int32_t cursor = 0;
  try {
    if (!prepared_) Prepare();
    TakeMasterValues();
    BindParams();
    rc = NmbStmtExecute(stmt_);
    if (rc >= 0) {
      rows_affected_ = rc;
      if (wantCursor) cursor = NmbStmtResultCursor(stmt_);
    }
  } catch (...) {
    // On an exception only a statement prepared by this call is freed; a prepared query stays
    // prepared.
    if (!wasPrepared) UnPrepare();
    throw;
  }
  // The message is read while the statement's session still knows it.
  std::exception_ptr failure;
  if (rc < 0) failure = NmbMakeError(context, SessionHandle(), static_cast<int16_t>(rc));
  // An unprepared query lives only while executing; its result stays.
  if (!wasPrepared) UnPrepare();
  if (failure) std::rethrow_exception(failure);
  // A negative cursor is raised only after the statement was released.
  if (cursor < 0) NmbRaiseError(context, SessionHandle(), static_cast<int16_t>(cursor));
  return cursor;
}

int32_t TNmbQuery::CreateCursor() {
  const int32_t cursor = Run("Opening NimbraDB query", true);
  // A statement that gives no result set cannot open the data set.
  if (cursor == 0) throw ENoResultSet(Text());
  return cursor;
}

int TNmbQuery::ExecSQL() {
  // An open query holds a cursor, so it must be closed before executing.
  if (Active()) throw EDatabaseError("Cannot perform this operation on an open dataset");
  CheckText();
  OpenDatabase();  // the query is the database's client while it runs
  try {
    Run("Executing SQL statement", false);  // a SELECT's result goes with the statement
  } catch (...) {
    ReleaseDatabase();
    throw;
  }
  // The database is released on both paths; on success the result is the count Run recorded.
  ReleaseDatabase();
  return rows_affected_;
}

void TNmbQuery::Close() {
  // The statement is freed before the data set closes.
  UnPrepare();
  TNmbDataSet::Close();
}

// ---- Master. ----

void TNmbQuery::SetDataSource(TDataSource* source) {
  // A query cannot be its own master.
  if (source && source->DataSet() == this) {
    throw EDatabaseError(NmbFormat(
        "DataSource property of query %s refers to a data source that is itself linked to %s", {Name(), Name()}));
  }
  master_source_ = source;
  // The link is created on first use and reused for later sources.
  if (!master_link_) master_link_ = std::make_unique<TMasterLink>(*this);
  master_link_->SetDataSource(source);
}

void TNmbQuery::MasterChanged() {
  // Only an open query with a master follows it.
  if (!Active() || !master_source_ || !master_source_->DataSet()) return;
  TDataSet& master = *master_source_->DataSet();
  // While the master is entering a key its values are not final, so nothing is reopened.
  if (master.State() == dsSetKey) return;
  DisableControls();
  try {
    Close();
    // When the master is closed the detail stays closed; controls are re-enabled on both paths.
    if (master.Active()) Open();
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

}  // namespace nmb::components
