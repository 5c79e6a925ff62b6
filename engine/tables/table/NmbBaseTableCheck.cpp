// TNmbBaseTable: checking the table's memo and blob storage and its indexes
// into report rows.
#include "NmbBaseTableImpl.h"
#include "NmbEndian.h"

namespace nmb {

// Runs the memo and blob storage checks first, then one check per index. Findings go out as rows
// through report. Only a failure recorded by the guard comes back as a negated code; index faults
// appear only as rows.
int16_t TNmbBaseTable::Check(const TNmbCheckReport& report, const TNmbCheckProgress& progress) {
  auto& I = *impl_;
  if (!GetActive()) return services_.LastError.SetLastError(nmbErrFileNotFound, {file_name_});
  Flush();
  int16_t lrc = BeginRead(true);
  if (lrc < 0) return lrc;
  std::string table = Name();
  auto row = [&](int type, const std::string& object, int severity, const std::string& text) {
    if (report) report(TNmbCheckRow{table, type, object, severity, text});
  };
  // Counts the steps progress sees: with a memo file, a blob file and 3 indexes this is 5.
  // stepDone runs once per storage file and once per index, whatever the index's outcome.
  int total = (I.HasMemo() ? 1 : 0) + (I.HasBlob() ? 1 : 0) + static_cast<int>(I.Indexes.size());
  int step = 0;
  // After each step: a progress answer of 1 stops the check with a row.
  auto stepDone = [&](int type, const std::string& object) {
    ++step;
    if (progress && progress(step, total) == 1) {
      row(type, object, 0, "user terminated table analysis");
      return true;
    }
    return false;
  };
  int32_t rc = NmbGuarded(services_.LastError, [&]() -> int32_t {
    int32_t count = I.Count();
    std::vector<uint8_t> rec(static_cast<size_t>(I.Stored.RecordSize));
    // Memo, then blob storage.
    for (int kind = 0; kind < 2; ++kind) {
      // Kind 0 is the memo file and kind 1 the blob file. A missing file is skipped without
      // counting a step.
      TNmbBlockedBinaryFile* f = kind == 0 ? static_cast<TNmbBlockedBinaryFile*>(I.Memo.get()) : I.Blob.get();
      if (!f) continue;
      std::vector<TNmbBlockRef> refs;
      for (int32_t r = I.Data->GetFirstRecordNo(); r >= 0; r = I.Data->GetNextRecordNo(r)) {
        NmbMust(I.Data->ReadRecord(r, rec.data()));
        for (size_t c = 0; c < I.Stored.Columns.size(); ++c) {
          int t = I.Stored.Columns[c].Type;
          // Memo columns are checked against the memo file; blob and wide-memo columns against the
          // blob file.
          bool mine = kind == 0 ? t == nmbMemo : (t == nmbBlob || t == nmbWideMemo);
          if (!mine) continue;
          // The column holds a 4-byte little-endian block reference at its offset. 0 means no
          // block, so it is not passed on.
          int32_t ref = LoadLE<int32_t>(std::span<const uint8_t>(rec.data() + I.Stored.ColumnOffset(c), 4));
          if (ref != 0) refs.push_back({r, I.Stored.Columns[c].Name, ref});
        }
      }
      std::vector<TNmbBlockCheckRow> rows;
      f->Check(table, refs, rows);
      for (auto& r : rows) row(tcoBlob, r.ObjectName, r.Severity, r.Description);
      if (stepDone(tcoBlob, f->ObjectName())) return 0;
    }
    // Every index.
    for (size_t no = 0; no < I.Indexes.size(); ++no) {
      std::string name = I.Indexes[no].Name;
      try {
        I.OpenIndex(static_cast<int>(no));
      } catch (const ENmbEngine&) {
        row(tcoIndex, name, 1, "Index cannot be found");
        if (stepDone(tcoIndex, name)) return 0;
        continue;
      }
      TNmbIndexFile& f = *I.Indexes[no].File;
      try {
        int64_t items = 0, wrong = 0;
        f.Tree().Check(items, wrong);
        if (items != count) row(tcoIndex, name, 2, "Index has wrong number of items");
        if (wrong > 0) row(tcoIndex, name, 2, "Index has unordered sequence");
        std::vector<uint8_t> cur, next;
        int64_t seen = 0;
        bool sorted = true;
        int r = f.Erster_Index(cur);
        while (r == 0) {
          // Walking more items than there are records can only come from a cycle, so the walk
          // stops there.
          if (++seen > count) {
            row(tcoIndex, name, 2, "Index contains loop");
            break;
          }
          r = f.Naechster_Index(cur, next);
          if (r != 0) break;
          // Only the first out-of-order pair is reported, so one badly sorted index yields a
          // single row.
          if (sorted && f.Keys().Compare(next, cur) < 0) {
            row(tcoIndex, name, 2, "Index is not correctly sorted");
            sorted = false;
          }
          cur.swap(next);
        }
        // seen counts the first item too. With 5 records a full walk ends at 5; an early end gives
        // fewer and a severity 1 row.
        if (seen < count) row(tcoIndex, name, 1, "Index does not include all table records");
      } catch (const std::exception&) {
        row(tcoIndex, name, 2, "Index ist corrupt");
      }
      if (stepDone(tcoIndex, name)) return 0;
    }
    return 0;
  });
  EndRead();
  // Positive results map to 0; only a negated code from the guarded body is returned.
  return static_cast<int16_t>(rc < 0 ? rc : 0);
}

}  // namespace nmb
