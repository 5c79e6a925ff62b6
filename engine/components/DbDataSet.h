// The data set base of the data-access framework: the state machine, the
// window of record buffers, the field objects, the events, and the data
// sources and data links through which views follow a data set.
//
// States: dsInactive (closed), dsBrowse, dsEdit, dsInsert, and the passing
// states dsSetKey, dsCalcFields, dsFilter, dsNewValue in which a concrete
// data set fills key buffers, computes calculated fields or offers a record
// to OnFilterRecord.
//
// Transitions:
//   Open:   inactive -> browse (BeforeOpen, open the cursor, field defs,
//           fields, first record, AfterOpen, AfterScroll). A failure leaves
//           the data set inactive.
//   Edit:   browse -> edit; Insert/Append: browse -> insert.
//   Post:   edit/insert -> browse. A failed post stays in edit or insert
//           with the buffer unchanged.
//   Cancel: edit/insert -> browse.
//   Close:  any -> inactive (a pending edit is cancelled).
//
// The window: the concrete data set fills buffers with GetRecord; the
// window keeps up to BufferCount of them around the active record
// (one by default; a data link asks for more). Moving shifts the window;
// the cursor is positioned on the buffer it last filled and repositioned
// (InternalSetToRecord) only when another buffer becomes current.
//
// A concrete data set implements the Internal* operations, GetRecord,
// bookmarks and the field value conversions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DbComponent.h"
#include "DbError.h"
#include "DbFields.h"

namespace nmb::components {

class TCustomConnection;
class TNmbDatabase;
class TDataSource;

enum TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter, dsNewValue, dsOpening };
enum TGetMode { gmCurrent, gmNext, gmPrior };
enum TGetResult { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TDataAction { daFail, daAbort, daRetry };
enum TDataEvent {
  deFieldChange,
  deRecordChange,
  deDataSetChange,
  deDataSetScroll,
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
};
enum TLocateOption { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = unsigned;
enum TFilterOption { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = unsigned;

// Raised to end an action silently (an error event chose daAbort).
class EAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "Operation aborted"; }
};

using TDataSetNotifyEvent = std::function<void(class TDataSet&)>;
using TFilterRecordEvent = std::function<void(class TDataSet&, bool& accept)>;
using TDataSetErrorEvent = std::function<void(class TDataSet&, const std::exception&, TDataAction&)>;

class TDataSet : public TComponent {
 public:
  using TComponent::TComponent;
  ~TDataSet() override;

  // ---- Database binding. ----
  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(const std::string& name);
  TNmbDatabase* Database() const { return database_; }
  // Binds this data set to its database component (creating an automatic
  // one when no alias matches), connects it and registers as its client.
  TNmbDatabase* OpenDatabase();
  // The connection is being destroyed: close and forget it.
  void ConnectionGone(TCustomConnection* c);

  // ---- Life. ----
  bool Active() const { return state_ != dsInactive; }
  void SetActive(bool v);
  void Open() { SetActive(true); }
  virtual void Close() { SetActive(false); }
  TDataSetState State() const { return state_; }

  // ---- Fields. ----
  TFieldDefs& FieldDefs() { return field_defs_; }
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField& Fields(int i) const { return *fields_[static_cast<size_t>(i)]; }
  // Raises "Field 'name' not found".
  TField& FieldByName(const std::string& name) const;
  TField* FindField(const std::string& name) const;
  // Adds a calculated field, filled by OnCalcFields (only while closed).
  TField& AddCalcField(const std::string& name, TFieldType type, int size = 0);
  // Reads the field value of the active record (the calc buffer during
  // dsCalcFields); null for an empty data set.
  virtual TVariant GetFieldValue(const TField& field) = 0;
  // Whether the field of the active record is null, without converting it.
  virtual bool IsFieldNull(const TField& field) { return GetFieldValue(field).IsNull(); }
  // The field's value as text (TField::AsString); a data set may read it
  // without making the value first.
  virtual std::string GetFieldText(const TField& field) { return GetFieldValue(field).AsString(); }
  // Writes a field of the active record (edit, insert, set-key, calc-fields,
  // filter or new-value state).
  void SetFieldValue(TField& field, const TVariant& v);

  // ---- Moving. ----
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  int MoveBy(int distance);
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty();
  virtual int RecordCount() = 0;
  virtual int RecNo() { return -1; }
  virtual void SetRecNo(int) {}
  // The bookmark of the active record (0 when there is none).
  int32_t GetBookmark();
  void GotoBookmark(int32_t bookmark);
  virtual bool BookmarkValid(int32_t) { return false; }
  virtual int CompareBookmarks(int32_t a, int32_t b);
  virtual bool Locate(const std::string& keyFields, const std::vector<TVariant>& keyValues, TLocateOptions options);
  virtual std::vector<TVariant> Lookup(const std::string& keyFields, const std::vector<TVariant>& keyValues,
                                       const std::string& resultFields);

  // ---- Editing. ----
  void Edit();
  void Insert();
  void Append();
  void Post();
  void Cancel();
  void Delete();
  void CheckBrowseMode();
  void Refresh();
  bool CanModify() const { return can_modify_; }
  bool Modified() const { return modified_; }

  // ---- Filters. ----
  const std::string& Filter() const { return filter_text_; }
  virtual void SetFilter(const std::string& text) { filter_text_ = text; }
  bool Filtered() const { return filtered_; }
  virtual void SetFiltered(bool v) { filtered_ = v; }
  TFilterOptions FilterOptions() const { return filter_options_; }
  virtual void SetFilterOptions(TFilterOptions v) { filter_options_ = v; }

  // ---- Views. ----
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disable_count_ > 0; }
  // Fills the window again around the cursor's record.
  void Resync();

  // ---- Events. ----
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert, BeforeEdit, AfterEdit,
      BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, BeforeScroll, AfterScroll,
      BeforeRefresh, AfterRefresh, OnCalcFields, OnNewRecord;
  TFilterRecordEvent OnFilterRecord;
  TDataSetErrorEvent OnPostError, OnEditError, OnDeleteError;

  // Data sources and their links (TDataSource registers itself).
  void AddDataSource(TDataSource* ds);
  void RemoveDataSource(TDataSource* ds);
  // The window size the links ask for.
  void UpdateBufferCount();

 protected:
  // ---- What a concrete data set provides. ----
  virtual void InternalOpen() = 0;  // obtains the cursor and fills FieldDefs
  virtual void InternalClose() = 0;
  virtual int RecordBufferSize() const = 0;
  virtual void InternalInitRecord(uint8_t* buffer) = 0;
  virtual TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) = 0;
  virtual void InternalFirst() = 0;  // to before the first record
  virtual void InternalLast() = 0;   // to after the last record
  virtual void InternalSetToRecord(uint8_t* buffer) = 0;
  virtual void InternalGotoBookmark(int32_t bookmark) = 0;
  virtual int32_t GetBookmarkData(const uint8_t* buffer) const = 0;
  virtual TBookmarkFlag GetBookmarkFlag(const uint8_t* buffer) const = 0;
  virtual void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) = 0;
  virtual void InternalInsert() = 0;  // fills the active buffer with the new record
  virtual void InternalEdit() = 0;
  virtual void InternalPost() = 0;
  virtual void InternalCancel() = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalRefresh() {}
  // Writes a converted value into a buffer.
  virtual void WriteFieldValue(TField& field, uint8_t* buffer, const TVariant& v) = 0;
  // The calculated area's slot values of a buffer.
  virtual TVariant GetCalcValue(const uint8_t* buffer, int slot) const = 0;
  virtual void SetCalcValue(uint8_t* buffer, int slot, const TVariant& v) = 0;
  // Called when the buffer of the window is refilled or dropped.
  virtual void BufferReleased(uint8_t*) {}

  // ---- Helpers for the concrete data set. ----
  void SetState(TDataSetState s);
  uint8_t* ActiveBuffer() const;
  // The buffer field reads go to: the calc buffer in dsCalcFields, the
  // filter buffer in dsFilter, else the active buffer (null when none).
  uint8_t* CurrentReadBuffer() const;
  void CalculateFields(uint8_t* buffer);
  // Offers the buffer to OnFilterRecord in the filter state.
  bool FilterAccepts(uint8_t* buffer);
  bool HasRecordFilter() const { return filtered_ && OnFilterRecord != nullptr; }
  void SetCanModify(bool v) { can_modify_ = v; }
  void SetModified(bool v) { modified_ = v; }
  // Unregisters from the database component (which frees an automatic
  // component after its last data set).
  void ReleaseDatabase();
  void ClearBuffers();
  // Positions the cursor on the active buffer when it is elsewhere.
  void UpdateCursorPos();
  // The cursor moved by itself: the next window move repositions it.
  void CursorPosChanged() { current_record_ = -1; }
  void DataEvent(TDataEvent event, const TField* field = nullptr);
  // Runs `op`; an exception goes to the error event, which may retry it.
  void RunWithErrorEvent(const TDataSetErrorEvent& handler, const std::function<void()>& op);
  // Buffer scratch used by record-count walks and Lookup.
  uint8_t* TempBuffer();
  uint8_t* CalcBuffer() const { return calc_buffer_; }
  void SetCalcBuffer(uint8_t* b) { calc_buffer_ = b; }
  int CalcFieldCount() const { return calc_count_; }
  void CheckActive() const;
  void CheckEditing() const;

 private:
  friend class TDataLink;
  void DoOpen();
  void DoClose();
  void CreateFields();
  void DestroyDefaultFields();
  bool GetNextRecord();
  bool GetPriorRecord();
  void GetNextRecords();
  void SetCurrentRecord(int index);
  void AllocBuffers(int count);
  void FireEvent(const TDataSetNotifyEvent& e) {
    if (e) e(*this);
  }

  std::string database_name_;
  TNmbDatabase* database_ = nullptr;
  TDataSetState state_ = dsInactive;
  TFieldDefs field_defs_;
  std::vector<std::unique_ptr<TField>> fields_;
  int calc_count_ = 0;
  // The window: buffers_[0 .. record_count_) hold records; buffers beyond
  // are spare. current_record_ is the buffer the cursor is on (-1: unknown).
  std::vector<std::unique_ptr<uint8_t[]>> buffers_;
  int buffer_count_ = 1;
  int record_count_ = 0;
  int active_record_ = 0;
  int current_record_ = -1;
  std::unique_ptr<uint8_t[]> temp_buffer_;
  uint8_t* calc_buffer_ = nullptr;
  uint8_t* filter_buffer_ = nullptr;
  bool bof_ = true;
  bool eof_ = true;
  bool can_modify_ = false;
  bool modified_ = false;
  std::string filter_text_;
  bool filtered_ = false;
  TFilterOptions filter_options_ = 0;
  int disable_count_ = 0;
  TDataSetState disable_state_ = dsInactive;
  bool pending_change_ = false;
  std::vector<TDataSource*> data_sources_;
};

// A data link: a view's connection to a data source.
class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return source_; }
  void SetDataSource(TDataSource* s);
  TDataSet* DataSet() const;
  bool Active() const;
  // Records the view would like to keep in the window.
  int BufferCount() const { return buffer_count_; }
  void SetBufferCount(int n);

 protected:
  friend class TDataSource;
  virtual void ActiveChanged() {}
  virtual void DataSetChanged() {}
  virtual void DataSetScrolled() {}
  virtual void RecordChanged(const TField*) {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void UpdateData() {}
  virtual void CheckBrowseMode() {}
  void Notify(TDataEvent event, const TField* field);

 private:
  TDataSource* source_ = nullptr;
  int buffer_count_ = 1;
  bool active_ = false;
  bool editing_ = false;
};

// Connects views to a data set.
class TDataSource : public TComponent {
 public:
  using TComponent::TComponent;
  ~TDataSource() override;
  TDataSet* DataSet() const { return data_set_; }
  void SetDataSet(TDataSet* ds);
  bool Enabled = true;
  std::function<void(TDataSource&, const TField*)> OnDataChange;
  std::function<void(TDataSource&)> OnStateChange;
  const std::vector<TDataLink*>& Links() const { return links_; }

 private:
  friend class TDataSet;
  friend class TDataLink;
  void Notify(TDataEvent event, const TField* field);
  std::vector<TDataLink*> links_;
  TDataSet* data_set_ = nullptr;
  TDataSetState last_state_ = dsInactive;
};

}  // namespace nmb::components
