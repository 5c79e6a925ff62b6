// TNmbDataSet, the data set over an engine cursor, and TNmbQuery, the data
// set whose rows are the result of an SQL text.
//
// A record buffer holds the cursor's record image as the cursor returns it,
// then a 32-bit index of the buffer's extras (blob cache and calculated
// values; -1: none), a 32-bit index of the relation cache (-1: none) and a
// 16-byte record info: sequence number, bookmark flag, record number (the
// bookmark) and deleted flag. Record images are copied whole between cursor
// and buffers; field values are read and written in place, typed, through
// the column's type object.
//
// Blob, memo and wide-memo contents are read through the cursor's blob
// transfer only when asked for and kept per buffer; posting writes the
// modified ones after the record image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DbDataSet.h"
#include "DbParams.h"
#include "NmbAccessor.h"

namespace nmb::components {

// The engine's view of a field's type is the accessor's data-set type
// (dtString ... dtGuid; NmbColumnTypeToFieldDataType maps column codes to
// it); the framework's field type of each is below.
using TNmbDataType = nmb::TNmbFieldDataType;
TFieldType NmbFieldTypeOf(TNmbDataType t);

// The engine's version number v (shown as v div 1000, v mod 1000 div 100,
// v mod 10) and its text.
constexpr int kNmbEngineVersion = 6115;
std::string NmbEngineVersionText();

enum TNmbFilterMethod { tfeDefault, tfeAuto, tfeStatic, tfeIncremental };
enum TNmbOutOfTable { ootNone, ootBOT, ootEOT };
enum TBlobStreamMode { bmRead, bmWrite, bmReadWrite };

// An engine field definition, kept in step with the framework's.
class TNmbFieldDef {
 public:
  std::string Name;
  int Size = 0;
  int Precision = 0;
  bool Required = false;
  TNmbDataType DataTypeNmb = dtUnknown;
  bool IsSpecial = false;
  std::string CalcExpression;
  std::string Specification;
  int FieldNo = 0;
  uint8_t Flags = 0;
};

class TNmbDataSet;

// A stream over a blob, memo or wide-memo field of the active record.
class TNmbBlobStream {
 public:
  ~TNmbBlobStream();
  TNmbBlobStream(const TNmbBlobStream&) = delete;
  TNmbBlobStream& operator=(const TNmbBlobStream&) = delete;
  int64_t Read(void* buffer, int64_t count);
  int64_t Write(const void* buffer, int64_t count);
  enum TSeekOrigin { soBeginning, soCurrent, soEnd };
  int64_t Seek(int64_t offset, TSeekOrigin origin);
  int64_t Size() const;
  // The whole content from the data start.
  std::string ReadAll();

 private:
  friend class TNmbDataSet;
  TNmbBlobStream(TNmbDataSet& ds, TField& field, TBlobStreamMode mode, std::string* value, size_t start);
  TNmbDataSet& ds_;
  TField& field_;
  TBlobStreamMode mode_;
  std::string* value_;  // the cached value of the buffer
  size_t start_;        // where the data start (after a blob's type or link)
  size_t pos_ = 0;
  bool written_ = false;
};

class TNmbDataSet : public TDataSet {
 public:
  using TDataSet::TDataSet;
  ~TNmbDataSet() override;

  // ---- Properties. ----
  TNmbFilterMethod FilterMethod() const { return filter_method_; }
  void SetFilterMethod(TNmbFilterMethod m);
  void SetFilter(const std::string& text) override;
  void SetFiltered(bool v) override;
  void SetFilterOptions(TFilterOptions v) override;
  bool CacheBlobs = true;
  std::vector<TNmbFieldDef>& FieldDefsNmb() { return nmb_defs_; }
  std::string Version() const;
  int32_t CursorHandle() const { return cursor_; }
  int16_t SessionHandle() const;

  // ---- Framework operations. ----
  TVariant GetFieldValue(const TField& field) override;
  bool IsFieldNull(const TField& field) override;
  std::string GetFieldText(const TField& field) override;
  int RecordCount() override;
  int RecNo() override;
  void SetRecNo(int value) override;
  bool BookmarkValid(int32_t bookmark) override;
  int CompareBookmarks(int32_t a, int32_t b) override;
  bool Locate(const std::string& keyFields, const std::vector<TVariant>& keyValues, TLocateOptions options) override;
  std::vector<TVariant> Lookup(const std::string& keyFields, const std::vector<TVariant>& keyValues,
                               const std::string& resultFields) override;

  // ---- Own operations. ----
  // The physical record number of the active record (0 while inserting).
  int32_t RecordNo();
  void SetRecordNo(int32_t recNo);
  void AppendCopy();
  std::unique_ptr<TNmbBlobStream> CreateBlobStream(TField& field, TBlobStreamMode mode);
  void LinkBlob(TField& field, const std::string& fileName);
  std::string GetLinkedBlobFileName(TField& field);
  int32_t GetEnumValue(int fieldNo, const std::string& enumStr);
  void AddToSelection(int32_t recordNo);
  void AddToSelection(const std::string& filter);
  void RemoveFromSelection(int32_t recordNo);
  void RemoveFromSelection(const std::string& filter);
  void IntersectSelection(const std::string& filter);
  bool IsSelected(int32_t recordNo);
  void ClearSelection();
  void ActivateSelection();
  // Procedure-language operations: the language is not built, so these
  // raise the engine's not-supported error.
  void Replace(const std::string& filter, const std::string& fields, const std::string& expressions);
  TVariant CalcExpression(const std::string& expression);
  // Changes by other sessions: refreshes the cursor and, when it changed,
  // the window (the database component calls it for browsing data sets).
  void RefreshFromCursor();
  // The value of `v` as the engine's condition text for a field of `type`.
  static std::string FormatConditionValue(TNmbDataType type, int precision, const TVariant& v);

 protected:
  // The cursor handle of a newly opened data set (query: execute; table:
  // open the table).
  virtual int32_t CreateCursor() = 0;
  virtual void AfterCursorClosed() {}
  const std::string& ContextName() const { return Name(); }
  // Raises the session's error for a negative result.
  int32_t Check(int32_t result, const std::string& context) const;

  void InternalOpen() override;
  void InternalClose() override;
  int RecordBufferSize() const override;
  void InternalInitRecord(uint8_t* buffer) override;
  TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) override;
  void InternalFirst() override { oot_ = ootBOT; }
  void InternalLast() override { oot_ = ootEOT; }
  void InternalSetToRecord(uint8_t* buffer) override;
  void InternalGotoBookmark(int32_t bookmark) override;
  int32_t GetBookmarkData(const uint8_t* buffer) const override;
  TBookmarkFlag GetBookmarkFlag(const uint8_t* buffer) const override;
  void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) override;
  void InternalInsert() override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalRefresh() override;
  void WriteFieldValue(TField& field, uint8_t* buffer, const TVariant& v) override;
  TVariant GetCalcValue(const uint8_t* buffer, int slot) const override;
  void SetCalcValue(uint8_t* buffer, int slot, const TVariant& v) override;
  void BufferReleased(uint8_t* buffer) override;

 private:
  friend class TNmbBlobStream;
  struct TRecInfo {
    int32_t SequenceNo;
    uint8_t Flag;
    int32_t RecordNo;
    uint8_t Deleted;
  };
  struct TBlobSlot {
    bool Loaded = false;
    bool Modified = false;
    std::string Value;  // a blob's value starts with its 2-byte type
  };
  struct TExtras {
    bool InUse = false;
    std::vector<TBlobSlot> Blobs;      // per field index
    std::vector<TVariant> CalcValues;  // per calculated slot
  };
  struct TLayout {
    const nmb::TNmbDataType* Type = nullptr;
    int Position = 0;
    TNmbDataType DataType = dtUnknown;
    int Precision = 0;
  };
  void ReadFieldDefs();
  TRecInfo Info(const uint8_t* buffer) const;
  void SetInfo(uint8_t* buffer, const TRecInfo& info) const;
  int32_t ExtrasIndex(const uint8_t* buffer) const;
  void SetExtrasIndex(uint8_t* buffer, int32_t idx) const;
  // Marks a blob field written through a stream.
  void BlobStreamWritten(TField& field);
  TExtras& Extras(uint8_t* buffer);
  void DropExtras(uint8_t* buffer);
  // The cached blob value of a field of a buffer, fetched on first use.
  std::string& BlobValue(TField& field, uint8_t* buffer);
  void WriteBuffer(uint8_t* buffer);
  void ApplyFilter();
  int32_t FilterMode() const;
  std::string LinkedBlobFolder() const;
  void CheckLinkName(const std::string& name) const;

  int32_t cursor_ = 0;
  int32_t rec_size_ = 0;
  size_t tail_ = 0;  // where the buffer's tail starts (8-aligned)
  TNmbOutOfTable oot_ = ootBOT;
  std::vector<TNmbFieldDef> nmb_defs_;
  std::vector<TLayout> layouts_;  // per field index (data fields)
  std::vector<TExtras> extras_;
  std::vector<int32_t> free_extras_;
  TNmbFilterMethod filter_method_ = tfeDefault;
  bool filter_up_to_date_ = false;
  int filtered_count_ = -1;
  int32_t insert_return_ = 0;  // record to return to when an insert is cancelled
  bool appending_copy_ = false;
  int32_t copy_base_ = 0;
};

class TMasterLink;

class TNmbQuery : public TNmbDataSet {
 public:
  explicit TNmbQuery(TComponent* owner = nullptr);
  ~TNmbQuery() override;

  // ---- SQL text. ----
  const std::vector<std::string>& SQL() const { return sql_; }
  void SetSQL(const std::vector<std::string>& lines);
  // Adds one line, as the application builds its texts.
  void AddSQL(const std::string& line);
  void ClearSQL() { SetSQL({}); }
  std::string Text() const;
  void SetText(const std::string& text);

  // ---- Properties. ----
  bool RequestLive = true;
  bool RequestStable = false;
  bool Local = true;
  bool UniDirectional = false;
  bool ParamCheck = true;
  TParams& Params();
  TParam& ParamByName(const std::string& name) { return Params().ParamByName(name); }
  int RowsAffected() const { return rows_affected_; }
  bool Prepared() const { return prepared_; }
  void SetPrepared(bool v) {
    if (v)
      Prepare();
    else
      UnPrepare();
  }
  TDataSource* DataSource() const { return master_source_; }
  void SetDataSource(TDataSource* source);

  // ---- Operations. ----
  void Prepare();
  void UnPrepare();
  // Executes a statement without opening it; the rows affected (for a
  // SELECT, the number of rows of its result).
  int ExecSQL();
  void Close() override;

 protected:
  int32_t CreateCursor() override;

 private:
  friend class TMasterLink;
  void SetLines(std::vector<std::string> lines);
  // Prepares when needed, binds and executes; unprepares again a query
  // that was not prepared before. Sets RowsAffected, raises with `context`
  // on failure, and returns the result cursor when asked (0: none).
  int32_t Run(const char* context, bool wantCursor);
  void BindParams();
  void TakeMasterValues();
  void MasterChanged();
  void RaiseSyntaxError(int16_t apiCode);
  void CheckText() const;

  std::vector<std::string> sql_;
  TParams params_;
  bool params_stale_ = false;  // the text changed since params_ were parsed
  int32_t stmt_ = 0;
  bool prepared_ = false;
  int rows_affected_ = -1;
  TDataSource* master_source_ = nullptr;
  std::unique_ptr<TMasterLink> master_link_;
  // Lengths declared for text parameters at the last prepare.
  std::vector<std::pair<std::string, int32_t>> declared_lengths_;
};

}  // namespace nmb::components
