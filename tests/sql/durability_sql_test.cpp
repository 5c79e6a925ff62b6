// Statements that write outside a transaction: what they report is with the
// operating system when they return, and on a disk that fills up each one
// happens whole or not at all.
#include <gtest/gtest.h>

#include <string>

#include "MemCatalog.h"
#include "NmbStatement.h"

using namespace nmb;
using namespace nmbtest;

namespace {

int32_t Exec(MemSession& s, const std::string& sql) {
  TNmbStatement st(s.Cat(), s.Services());
  if (int16_t r = st.SetText(sql); r < 0) return r;
  if (int16_t r = st.Prepare(0); r < 0) return r;
  return st.Execute();
}

// The rows of T as a session opening the files finds them, and its check.
std::vector<std::string> RowsOnDisk(TkxMemFileSystem& fs, std::string* findings = nullptr) {
  auto copy = MemCopy(fs);
  MemSession s(copy, 92);
  int16_t idx = s.Cat().OpenTable("T", "", kNmbRightsWrite, true, false);
  EXPECT_GT(idx, 0) << s.Err().Get().Msg;
  if (idx <= 0) return {};
  if (findings) *findings = Severe(*s.Cat().GetBaseTable(idx));
  return Rows(*s.Cat().GetBaseTable(idx));
}

int64_t DiskUse(TkxMemFileSystem& fs) {
  int64_t total = 0;
  for (const std::string& f : MemFiles(fs)) total += static_cast<int64_t>(fs.Contents("/db/" + f).size());
  return total;
}

}  // namespace

// The process dies right after each statement reported its rows (the files
// are taken as they are at that moment, nothing closed or flushed): every
// reported change is there.
TEST(StatementDurability, WhatAStatementReportedSurvivesADeathRightAfter) {
  auto fs = std::make_shared<TkxMemFileSystem>("/db");
  fs->ForcePath("/db");
  MemSession s(fs, 91);
  ASSERT_GE(Exec(s, "create table T (id integer, note longvarchar, primary key (id))"), 0) << s.Err().Get().Msg;
  std::vector<std::string> want;
  for (int i = 1; i <= 12; ++i) {
    ASSERT_EQ(Exec(s, "insert into T values (" + std::to_string(i) + ", 'note " + std::to_string(i) + "')"), 1);
    want.push_back(std::to_string(i) + "|note " + std::to_string(i));
    std::sort(want.begin(), want.end());
    ASSERT_EQ(RowsOnDisk(*fs), want) << "after insert " << i;
  }
  ASSERT_EQ(Exec(s, "update T set note = 'changed' where id <= 3"), 3);
  ASSERT_EQ(Exec(s, "delete from T where id > 10"), 2);
  std::string findings;
  std::vector<std::string> rows = RowsOnDisk(*fs, &findings);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0], "10|note 10");
  EXPECT_EQ(rows[1], "1|changed");
  EXPECT_EQ(findings, "");
}

// A disk that fills up in the middle of many INSERTs and of an UPDATE that
// grows every memo: each statement reports done and is there, or fails and
// left nothing; the table checks clean once there is room again.
TEST(StatementDurability, OnAFullDiskEachStatementHappensWholeOrNotAtAll) {
  auto fs = std::make_shared<TkxMemFileSystem>("/db");
  fs->ForcePath("/db");
  MemSession s(fs, 93);
  ASSERT_GE(Exec(s, "create table T (id integer, note longvarchar, primary key (id))"), 0) << s.Err().Get().Msg;
  ASSERT_GE(Exec(s, "create index bynote on T (id)"), 0) << s.Err().Get().Msg;
  for (int i = 1; i <= 50; ++i)
    ASSERT_EQ(Exec(s, "insert into T values (" + std::to_string(i) + ", '" + std::string(200, 'a') + "')"), 1);
  fs->SetDiskLimit(DiskUse(*fs) + 60000);
  int done = 50, failed = 0;
  for (int i = 51; i <= 400; ++i) {
    int32_t r = Exec(s, "insert into T values (" + std::to_string(i) + ", '" + std::string(300, 'b') + "')");
    if (r == 1)
      ++done;
    else
      ++failed;
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(done, 50);
  EXPECT_LT(Exec(s, "update T set note = note || '" + std::string(2000, 'c') + "'"), 0);
  fs->SetDiskLimit(-1);
  for (TkxMemFileSystem* files : {fs.get()}) {
    std::string findings;
    std::vector<std::string> rows = RowsOnDisk(*files, &findings);
    EXPECT_EQ(static_cast<int>(rows.size()), done);
    for (const std::string& r : rows) EXPECT_EQ(r.find('c'), std::string::npos) << r.substr(0, 20);
    EXPECT_EQ(findings, "");
  }
  // The session goes on where it stood.
  EXPECT_EQ(Exec(s, "insert into T values (1000, 'after')"), 1) << s.Err().Get().Msg;
  EXPECT_EQ(static_cast<int>(RowsOnDisk(*fs).size()), done + 1);
}
