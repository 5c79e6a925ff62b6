// The data-aware grid every window lists records in: a table model over a
// data source, and the table view that keeps its selection and the data
// set's current record in step.
//
// The model reads rows on demand. Each fetch walks the data set from the row
// after the last one read, with the controls disabled, and puts the data set
// back where it was; per row it keeps the bookmark and each column's display
// text, so a list of many thousand rows shows its first screen without the
// rest being read. Columns are the visible fields, captioned with their
// display names and aligned as the fields say. Field settings a window makes
// right after the open (in AfterOpen, say) are taken when the event loop
// next runs; later changes need reload().
//
// The data set leads: when its current record moves, the model finds that
// record's row (reading further rows if needed) and reports it with
// currentRowChanged. The view follows and reports the user's choice back
// with setCurrentRow, which moves the data set without an echo.
//
// The model is read-only. Errors of the data set during a fetch or a move
// are reported with errorOccurred; the rows already read stay.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QTableView>
#include <cstdint>
#include <memory>
#include <vector>

#include "DbDataSet.h"

namespace olm {

class TOlmDataSetModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit TOlmDataSetModel(QObject* parent = nullptr);
  ~TOlmDataSetModel() override;

  // The data source the rows come from (null: none).
  void setDataSource(nmb::components::TDataSource* source);
  nmb::components::TDataSource* dataSource() const;
  nmb::components::TDataSet* dataSet() const;

  // The fields the columns show, in this order (names, any case); fields
  // not named are not shown. Empty (the default): the visible fields in
  // their order. Takes effect at the next reset (open, reload).
  void setColumnOrder(const QStringList& fieldNames) { column_order_ = fieldNames; }

  // Rows read per fetch (at least 1; 200 by default).
  void setFetchSize(int rows);
  int fetchSize() const { return fetch_size_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // Rows are left to read while the data set is open, browsing and not
  // busy with an edit (a fetch would post it).
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

  // The field a column shows (null when out of range).
  nmb::components::TField* field(int column) const;
  // The column showing the field of that name (ignoring case), or -1.
  int columnOf(const QString& fieldName) const;
  // A column's width in characters: the field's DisplayWidth, or when that
  // is 0, a width from the field's type and size, at least its caption.
  int displayWidth(int column) const;
  // The bookmark of a fetched row (0 when out of range), and the row of a
  // bookmark among the fetched rows (-1 when not fetched).
  int32_t bookmarkOf(int row) const;
  int rowOf(int32_t bookmark) const;
  // Whether every row of the data set has been read.
  bool allFetched() const { return at_end_; }

  // The row of the data set's current record as last reported (-1: none).
  int currentRow() const { return current_row_; }
  // Moves the data set to the record of a fetched row, posting a pending
  // edit first as every move does; currentRowChanged is not emitted for it.
  // A failure is reported with errorOccurred, the edit stays, and the view
  // is sent back to the data set's row.
  void setCurrentRow(int row);
  // Reads the columns and rows again: for a window that changed its fields'
  // visibility or display settings after the open, or whose refresh changed
  // rows other than the current one but not their number. (Posts, cancels,
  // a new record count and a changed current record are noticed.)
  void reload();

 signals:
  // The data set's current record is in `row` now (-1: no record).
  void currentRowChanged(int row);
  void errorOccurred(const QString& message);

 private:
  class TLink;
  friend class TLink;
  struct TRow {
    int32_t bookmark = 0;
    QStringList texts;
  };
  // A column's field and the settings it was shown with.
  struct TColumn {
    int fieldIndex = -1;
    std::string caption;
    int width = 0;
    int alignment = 0;
    bool operator==(const TColumn&) const = default;
  };

  // Link callbacks.
  void linkActiveChanged();
  void linkDataSetChanged();
  void linkDataSetScrolled();
  void linkLayoutChanged();
  void linkEditingChanged();

  std::vector<TColumn> visibleColumns() const;
  // Clears the rows and takes the columns of the fields as they are now.
  void resetModel();
  // The queued second step of an open: takes display settings the window
  // changed after the open, then shows the current record.
  void afterOpen();
  // Reads up to `count` rows after the last one read; false on an error.
  bool fetchRows(int count);
  TRow readRow() const;
  // Finds the row of the data set's current record, reading rows until it
  // is there, and reports it when it changed (or always with `force`).
  void syncCurrent(bool force);
  bool browsing() const;
  void report(const std::exception& e);

  std::unique_ptr<TLink> link_;
  QStringList column_order_;
  int fetch_size_ = 200;
  std::vector<TColumn> columns_;
  std::vector<TRow> rows_;
  QHash<int32_t, int> row_of_;
  bool at_end_ = true;
  int record_count_ = -1;  // the data set's record count at the last reset
  int current_row_ = -1;
  int generation_ = 0;         // counts the resets
  bool busy_ = false;          // walking or moving the data set ourselves
  bool edited_ = false;        // an edit or insert began since the last reset
  bool open_pending_ = false;  // afterOpen is queued
  bool dying_ = false;
};

class TOlmDbGrid : public QTableView {
  Q_OBJECT

 public:
  explicit TOlmDbGrid(QWidget* parent = nullptr);

  void setDataSource(nmb::components::TDataSource* source) { model_->setDataSource(source); }
  nmb::components::TDataSource* dataSource() const { return model_->dataSource(); }
  TOlmDataSetModel* dataModel() const { return model_; }
  // Sets each column's width from its field's display width in characters
  // of the grid's font, at least its caption's; done after every reset of
  // the model.
  void applyFieldWidths();

 private:
  void showRow(int row);

  TOlmDataSetModel* model_;
  bool following_ = false;  // selecting the data set's row, not the user's
};

}  // namespace olm
