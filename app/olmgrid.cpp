/*
 * Mirrors a TDataSet as a Qt table model and shows it in a QTableView. TLink forwards the data
 * set's events to the model's link handlers, which either reset the model (new generation, columns
 * recomputed) or resynchronise the current row. Rows are read in batches of fetch_size_ as the
 * view scrolls, each cached as its display texts plus its bookmark, with row_of_ mapping bookmarks
 * back to rows. busy_ blocks re-entry while the model moves the data set itself, and generation_
 * detects a reset made by a handler during such a move. TOlmDbGrid keeps its selection and the
 * data set's current record in step, with following_ breaking the loop between them.
 */
#include "olmgrid.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QStyle>
#include <algorithm>
#include <exception>

#include "olmerror.h"

namespace olm {

using nmb::components::TDataLink;
using nmb::components::TDataSet;
using nmb::components::TDataSource;
using nmb::components::TField;

// The model's connection to its data source: passes the data set's events on.
class TOlmDataSetModel::TLink : public TDataLink {
 public:
  // The link holds a reference to its model. The model owns the link through link_ and destroys it
  // first in its destructor.
  explicit TLink(TOlmDataSetModel& model) : model_(model) {}

 protected:
  void ActiveChanged() override { model_.linkActiveChanged(); }
  void DataSetChanged() override { model_.linkDataSetChanged(); }
  void DataSetScrolled() override { model_.linkDataSetScrolled(); }
  void LayoutChanged() override { model_.linkLayoutChanged(); }
  void EditingChanged() override { model_.linkEditingChanged(); }

 private:
  TOlmDataSetModel& model_;
};

namespace {

Qt::Alignment AlignmentOf(nmb::components::TAlignment a) {
  switch (a) {
    case nmb::components::taRightJustify:
      return Qt::AlignRight | Qt::AlignVCenter;
    case nmb::components::taCenter:
      return Qt::AlignHCenter | Qt::AlignVCenter;
    default:
      return Qt::AlignLeft | Qt::AlignVCenter;
  }
}

bool IsMemo(const TField& f) {
  using namespace nmb::components;
  return f.DataType() == ftMemo || f.DataType() == ftFmtMemo || f.DataType() == ftWideMemo;
}

// The width in characters a field of this type needs when it sets none.
int TypeWidth(const TField& f) {
  using namespace nmb::components;
  switch (f.DataType()) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar:
      return std::clamp(f.Size(), 1, 40);
    case ftSmallint:
    case ftWord:
    case ftByte:
      return 6;
    case ftInteger:
    case ftAutoInc:
      return 10;
    case ftLargeint:
      return 15;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
      return 12;
    case ftDate:
      return 10;
    case ftTime:
      return 8;
    case ftDateTime:
      return 19;
    case ftBoolean:
      return 5;
    case ftGuid:
      return 38;
    default:
      return 8;
  }
}

}  // namespace

TOlmDataSetModel::TOlmDataSetModel(QObject* parent)
    : QAbstractTableModel(parent), link_(std::make_unique<TLink>(*this)) {}

TOlmDataSetModel::~TOlmDataSetModel() {
  // No callbacks into a half-destroyed model.
  dying_ = true;
  // dying_ stops linkActiveChanged, and busy_ makes fetches and the other handlers return early
  // while the link is torn down.
  busy_ = true;
  link_.reset();
}

void TOlmDataSetModel::setDataSource(TDataSource* source) {
  if (source == link_->DataSource()) return;
  link_->SetDataSource(source);
  // Between two open data sets the link gets no ActiveChanged: start afresh.
  linkActiveChanged();
}

TDataSource* TOlmDataSetModel::dataSource() const { return link_->DataSource(); }

TDataSet* TOlmDataSetModel::dataSet() const { return link_->DataSet(); }

// At least one row per batch, so a fetch always makes progress.
void TOlmDataSetModel::setFetchSize(int rows) { fetch_size_ = std::max(1, rows); }

int TOlmDataSetModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TOlmDataSetModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

TField* TOlmDataSetModel::field(int column) const {
  TDataSet* ds = dataSet();
  // Returns nullptr when the data set is closed, the column is out of range, or the fields have
  // shrunk since columns_ was computed.
  if (!ds || !ds->Active() || column < 0 || column >= static_cast<int>(columns_.size())) return nullptr;
  const int index = columns_[static_cast<size_t>(column)].fieldIndex;
  return index < ds->FieldCount() ? &ds->Fields(index) : nullptr;
}

int TOlmDataSetModel::columnOf(const QString& fieldName) const {
  for (int c = 0; c < columnCount(); ++c) {
    const TField* f = field(c);
    if (f && QString::fromStdString(f->FieldName()).compare(fieldName, Qt::CaseInsensitive) == 0) return c;
  }
  return -1;
}

int TOlmDataSetModel::displayWidth(int column) const {
  const TField* f = field(column);
  if (!f) return 0;
  // A width set on the field wins. Otherwise the type's width or the caption length, whichever is
  // larger: a ftInteger captioned "Competitor" gets 10.
  if (f->DisplayWidth > 0) return f->DisplayWidth;
  return std::max(TypeWidth(*f), static_cast<int>(QString::fromStdString(f->DisplayName()).size()));
}

int32_t TOlmDataSetModel::bookmarkOf(int row) const {
  // 0 means no row. rowOf treats bookmark 0 as unknown too.
  return row >= 0 && row < rowCount() ? rows_[static_cast<size_t>(row)].bookmark : 0;
}

// -1 when the record has not been fetched yet.
int TOlmDataSetModel::rowOf(int32_t bookmark) const { return bookmark != 0 ? row_of_.value(bookmark, -1) : -1; }

QVariant TOlmDataSetModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
  if (role == Qt::DisplayRole || role == Qt::EditRole)
    return rows_[static_cast<size_t>(index.row())].texts.value(index.column());
  if (role == Qt::TextAlignmentRole) {
    if (const TField* f = field(index.column())) return QVariant::fromValue(AlignmentOf(f->Alignment));
  }
  return {};
}

QVariant TOlmDataSetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Vertical) {
    // Vertical headers number the rows from 1.
    if (role == Qt::DisplayRole && section >= 0 && section < rowCount()) return section + 1;
    return {};
  }
  const TField* f = field(section);
  if (!f) return {};
  if (role == Qt::DisplayRole) return QString::fromStdString(f->DisplayName());
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(AlignmentOf(f->Alignment));
  return {};
}

Qt::ItemFlags TOlmDataSetModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

bool TOlmDataSetModel::browsing() const {
  TDataSet* ds = dataSet();
  return ds && ds->State() == nmb::components::dsBrowse;
}

bool TOlmDataSetModel::canFetchMore(const QModelIndex& parent) const {
  // Views call this while scrolling. It gives no fetch during the model's own moves, after the
  // end, or while a record is edited or inserted.
  return !parent.isValid() && !at_end_ && !busy_ && browsing();
}

void TOlmDataSetModel::fetchMore(const QModelIndex& parent) {
  if (!canFetchMore(parent)) return;
  fetchRows(fetch_size_);
  // The current record may have come with these rows.
  if (current_row_ < 0 && browsing()) {
    // The data set's current record may only now have a row.
    const int row = rowOf(dataSet()->GetBookmark());
    if (row >= 0) {
      current_row_ = row;
      emit currentRowChanged(row);
    }
  }
}

TOlmDataSetModel::TRow TOlmDataSetModel::readRow() const {
  // Reads whatever record the data set is on; the caller positions it first.
  TDataSet& ds = *dataSet();
  TRow row;
  row.bookmark = ds.GetBookmark();
  row.texts.reserve(static_cast<int>(columns_.size()));
  for (const TColumn& c : columns_) {
    const TField& f = ds.Fields(c.fieldIndex);
    // A blob's content is not read for a list.
    if (f.IsBlob())
      row.texts << (IsMemo(f) ? QStringLiteral("(Memo)") : QStringLiteral("(Blob)"));
    else
      row.texts << QString::fromStdString(f.DisplayText());
  }
  return row;
}

bool TOlmDataSetModel::fetchRows(int count) {
  TDataSet* ds = dataSet();
  if (!ds || at_end_ || busy_ || !browsing()) return false;
  busy_ = true;
  const int generation = generation_;
  // Bof and Eof are saved apart from the bookmark, which alone cannot bring them back.
  const bool wasBof = ds->Bof();
  const bool wasEof = ds->Eof();
  const int32_t saved = ds->GetBookmark();
  std::vector<TRow> got;
  bool end = false;
  QString error;
  // Controls are disabled so that the other controls on the same data set do not follow this walk
  // through the records.
  ds->DisableControls();
  try {
    if (rows_.empty()) {
      ds->First();
    } else {
      // Continues after the last cached record. Example: with 100 rows cached and count 100, it
      // goes to row 99's bookmark, steps on, and reads rows 100 to 199 or up to Eof.
      ds->GotoBookmark(rows_.back().bookmark);
      ds->Next();
    }
    while (!ds->Eof() && static_cast<int>(got.size()) < count) {
      got.push_back(readRow());
      ds->Next();
    }
    // When exactly count records were left, Eof is still false here. The next fetch then finds Eof
    // at once with no rows and sets the end.
    end = ds->Eof();
  } catch (const std::exception& e) {
    // What could be read stays; no further fetch repeats the failure.
    error = QString::fromUtf8(e.what());
    end = true;
  }
  // Back to the record the data set was on, with its Bof and Eof as they were.
  try {
    if (wasBof)
      ds->First();
    else if (wasEof)
      ds->Last();
    else if (saved != 0)
      ds->GotoBookmark(saved);
  } catch (const std::exception& e) {
    if (error.isEmpty()) error = QString::fromUtf8(e.what());
  }
  try {
    ds->EnableControls();
  } catch (const std::exception& e) {
    if (error.isEmpty()) error = QString::fromUtf8(e.what());
  }
  busy_ = false;
  // An event handler of the window that closed or reopened the data set
  // meanwhile has reset the model: these rows belong to no current list.
  if (generation != generation_) return false;
  at_end_ = end;
  if (!got.empty()) {
    const int first = rowCount();
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(got.size()) - 1);
    for (TRow& r : got) {
      // A row's index is its position in rows_, so bookmarks map to the rows they were appended
      // at.
      row_of_.insert(r.bookmark, static_cast<int>(rows_.size()));
      rows_.push_back(std::move(r));
    }
    endInsertRows();
  }
  if (!error.isEmpty()) emit errorOccurred(error);
  // false on any error, and on a reset in the meantime, which also stops syncCurrent's loop.
  return error.isEmpty();
}

void TOlmDataSetModel::syncCurrent(bool force) {
  if (!browsing()) return;
  const int32_t bookmark = dataSet()->GetBookmark();
  int row = rowOf(bookmark);
  // Fetches batches until the current record's row appears. Example: with fetch size 100 and rows
  // 0 to 99 cached, a current record at row 349 takes three more fetches. row stays -1 when the
  // end comes first.
  while (row < 0 && bookmark != 0 && !at_end_) {
    if (!fetchRows(fetch_size_)) break;
    row = rowOf(bookmark);
  }
  // force also signals an unchanged row, so the view re-selects it after a reset.
  if (force || row != current_row_) {
    current_row_ = row;
    emit currentRowChanged(row);
  }
}

std::vector<TOlmDataSetModel::TColumn> TOlmDataSetModel::visibleColumns() const {
  std::vector<TColumn> out;
  TDataSet* ds = dataSet();
  if (!ds || !ds->Active()) return out;
  auto add = [&](const TField& f) {
    // TColumn records index, caption, width and alignment, so the comparison in afterOpen also
    // notices a changed caption.
    out.push_back({f.Index(), f.DisplayName(), f.DisplayWidth, static_cast<int>(f.Alignment)});
  };
  if (!column_order_.isEmpty()) {
    // With a column order set, only fields of those names are shown, in that order, whatever their
    // Visible flag. Unknown names are skipped.
    for (const QString& name : column_order_)
      if (const TField* f = ds->FindField(name.toStdString())) add(*f);
    return out;
  }
  for (int i = 0; i < ds->FieldCount(); ++i)
    if (ds->Fields(i).Visible) add(ds->Fields(i));
  return out;
}

void TOlmDataSetModel::resetModel() {
  beginResetModel();
  // Bumping the generation tells a fetchRows in progress that its rows are stale.
  ++generation_;
  rows_.clear();
  row_of_.clear();
  current_row_ = -1;
  edited_ = false;
  record_count_ = -1;
  columns_ = visibleColumns();
  // Outside browse state at_end_ starts true, so no fetch runs while a record is edited.
  at_end_ = !browsing();
  if (browsing()) {
    try {
      record_count_ = dataSet()->RecordCount();
    } catch (const std::exception&) {
      // Unknown: the next change of the data set resets again.
    }
  }
  endResetModel();
}

void TOlmDataSetModel::reload() {
  resetModel();
  try {
    syncCurrent(true);
  } catch (const std::exception& e) {
    report(e);
  }
}

void TOlmDataSetModel::report(const std::exception& e) { emit errorOccurred(QString::fromUtf8(e.what())); }

void TOlmDataSetModel::linkActiveChanged() {
  if (dying_) return;
  resetModel();
  // open_pending_ holds back linkDataSetChanged and linkDataSetScrolled until the queued afterOpen
  // has run, and prevents queuing it twice.
  if (link_->Active() && !open_pending_) {
    // A window sets its fields' captions and visibility after the open
    // (often in AfterOpen, which runs after this); take them in a moment.
    open_pending_ = true;
    QMetaObject::invokeMethod(this, &TOlmDataSetModel::afterOpen, Qt::QueuedConnection);
  }
}

void TOlmDataSetModel::afterOpen() {
  open_pending_ = false;
  if (!browsing()) return;
  // Unchanged columns need only the usual check for changed rows.
  if (visibleColumns() == columns_) {
    linkDataSetChanged();
    return;
  }
  resetModel();
  try {
    syncCurrent(false);
  } catch (const std::exception& e) {
    report(e);
  }
}

void TOlmDataSetModel::linkDataSetChanged() {
  if (busy_ || open_pending_ || !browsing()) return;
  TDataSet& ds = *dataSet();
  try {
    // A move keeps the rows; a post, a cancel, a new record count or a
    // current record that reads differently means the rows changed.
    bool changed = edited_ || ds.RecordCount() != record_count_;
    if (!changed) {
      const int row = rowOf(ds.GetBookmark());
      // A current record that is not fetched yet cannot be compared and counts as unchanged.
      changed = row >= 0 && readRow().texts != rows_[static_cast<size_t>(row)].texts;
    }
    if (changed) resetModel();
    syncCurrent(changed);
  } catch (const std::exception& e) {
    report(e);
  }
}

void TOlmDataSetModel::linkDataSetScrolled() {
  if (busy_ || open_pending_) return;
  try {
    syncCurrent(false);
  } catch (const std::exception& e) {
    report(e);
  }
}

void TOlmDataSetModel::linkLayoutChanged() {
  if (busy_) return;
  reload();
}

void TOlmDataSetModel::linkEditingChanged() {
  TDataSet* ds = dataSet();
  // edited_ is cleared only by resetModel, so one edit forces the next data-set change to rebuild
  // the rows.
  if (ds && (ds->State() == nmb::components::dsEdit || ds->State() == nmb::components::dsInsert)) edited_ = true;
}

void TOlmDataSetModel::setCurrentRow(int row) {
  TDataSet* ds = dataSet();
  // Called from the view's selection change. A row the data set already shows, in browse state,
  // needs no move.
  if (!ds || !ds->Active() || busy_ || row < 0 || row >= rowCount()) return;
  const int32_t bookmark = rows_[static_cast<size_t>(row)].bookmark;
  const bool editing = ds->State() != nmb::components::dsBrowse;
  if (!editing && ds->GetBookmark() == bookmark) {
    current_row_ = row;
    return;
  }
  // busy_ keeps the link events raised by this move from resetting or syncing the model in the
  // middle of it.
  busy_ = true;
  const int generation = generation_;
  try {
    // Posts a pending edit first, as any move of the data set does.
    ds->GotoBookmark(bookmark);
  } catch (const std::exception& e) {
    busy_ = false;
    report(e);
    // The view goes back to the row the data set is still on.
    QMetaObject::invokeMethod(
        this, [this] { emit currentRowChanged(current_row_); }, Qt::QueuedConnection);
    return;
  }
  busy_ = false;
  if (generation != generation_) return;  // reset by the window's event handler
  current_row_ = row;
  // A posted edit changed the rows: read them again once the view is done
  // with its selection change.
  if (edited_) QMetaObject::invokeMethod(this, &TOlmDataSetModel::linkDataSetChanged, Qt::QueuedConnection);
}

// ---- The grid. ----

TOlmDbGrid::TOlmDbGrid(QWidget* parent) : QTableView(parent), model_(new TOlmDataSetModel(this)) {
  setModel(model_);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  horizontalHeader()->setHighlightSections(false);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);

  // showRow sets following_, so the selection change it causes is not sent back through
  // setCurrentRow.
  connect(model_, &TOlmDataSetModel::currentRowChanged, this, &TOlmDbGrid::showRow);
  // Widths are applied again after every reset, since the columns may have changed.
  connect(model_, &QAbstractItemModel::modelReset, this, &TOlmDbGrid::applyFieldWidths);
  connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current, const QModelIndex&) {
            if (!following_ && current.isValid()) model_->setCurrentRow(current.row());
          });
  // Shown once the data set's event is over, not in the middle of it.
  connect(
      model_, &TOlmDataSetModel::errorOccurred, this, [](const QString& m) { olmShowError(m); }, Qt::QueuedConnection);
}

void TOlmDbGrid::applyFieldWidths() {
  const QFontMetrics fm(font());
  // The wider of the average character and the digit 0, so digits never get cut off.
  const int charWidth = std::max(fm.averageCharWidth(), fm.horizontalAdvance(QLatin1Char('0')));
  // The item's text margins on both sides and the grid line.
  const int padding = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1) + 1;
  for (int c = 0; c < model_->columnCount(); ++c) {
    const int chars = model_->displayWidth(c);
    // A narrow column still shows its whole caption.
    if (chars > 0) setColumnWidth(c, std::max(chars * charWidth + padding, horizontalHeader()->sectionSizeHint(c)));
  }
}

void TOlmDbGrid::showRow(int row) {
  following_ = true;
  if (row < 0 || model_->columnCount() == 0) {
    selectionModel()->clear();
  } else {
    // Keeps the column the user is in, or the first column when none is current.
    const QModelIndex index = model_->index(row, std::max(0, currentIndex().column()));
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(index);
  }
  following_ = false;
}

}  // namespace olm
