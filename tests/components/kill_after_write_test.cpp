// A change the engine reported as done is in the table's files when its
// process is killed the moment the call returns: a data set's Post and
// Delete, the statements that write outside a transaction, and a committed
// transaction. Each is made by a child process that kills itself right
// after the call; the parent then finds the rows in the files as the child
// left them, and the table checks clean.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DbError.h"
#include "NmbDataSet.h"
#include "NmbDatabase.h"
#include "TempDir.h"

using namespace nmb;
using namespace nmb::components;

namespace {

// The database at `dir` under the alias "Killed", connected.
std::unique_ptr<TNmbDatabase> Connect(const std::string& dir) {
  auto db = std::make_unique<TNmbDatabase>();
  db->SetDatabaseName("Killed");
  db->SetLocation(dir);
  db->SetConnected(true);
  return db;
}

std::unique_ptr<TNmbQuery> Live(const std::string& sql) {
  auto q = std::make_unique<TNmbQuery>();
  q->SetDatabaseName("Killed");
  q->SetSQL({sql});
  q->RequestLive = true;
  q->Open();
  return q;
}

// Every row of T as "id|name|note", in the order of id.
std::vector<std::string> Rows() {
  auto q = std::make_unique<TNmbQuery>();
  q->SetDatabaseName("Killed");
  q->SetSQL({"select id, name, note from T order by id"});
  q->Open();
  std::vector<std::string> rows;
  for (; !q->Eof(); q->Next())
    rows.push_back(q->Fields(0).AsString() + "|" + q->Fields(1).AsString() + "|" + q->Fields(2).AsString());
  return rows;
}

// The findings of the engine's check of T, one a line.
std::string CheckOf(TNmbDatabase& db) {
  TNmbQuery report;
  report.SetDatabaseName("Killed");
  db.Check("T", report);
  std::string out;
  for (; !report.Eof(); report.Next())
    out += report.FieldByName("ObjectName").AsString() + ": " + report.FieldByName("Description").AsString() + "\n";
  return out;
}

struct TKilledWrite {
  const char* Name;
  // Makes the write; the query it returns stays open until the kill.
  std::function<std::unique_ptr<TNmbQuery>(TNmbDatabase&)> Write;
  std::vector<std::string> Rows;  // afterwards
};

}  // namespace

TEST(KillAfterWrite, WhatWasReportedDoneIsInTheFiles) {
  const std::vector<TKilledWrite> cases = {
      {"a data set's Post of an edited row",
       [](TNmbDatabase&) {
         auto q = Live("select * from T where id = 2");
         q->Edit();
         q->FieldByName("name").SetAsString("TWO");
         q->FieldByName("note").SetAsString("changed note");
         q->Post();
         return q;
       },
       {"1|one|note 1", "2|TWO|changed note", "3|three|note 3"}},
      {"a data set's Post of a new row",
       [](TNmbDatabase&) {
         auto q = Live("select * from T where id = 4");
         q->Insert();
         q->FieldByName("id").SetAsInteger(4);
         q->FieldByName("name").SetAsString("four");
         q->FieldByName("note").SetAsString("note 4");
         q->Post();
         return q;
       },
       {"1|one|note 1", "2|two|note 2", "3|three|note 3", "4|four|note 4"}},
      {"a data set's Delete",
       [](TNmbDatabase&) {
         auto q = Live("select * from T where id = 1");
         q->Delete();
         return q;
       },
       {"2|two|note 2", "3|three|note 3"}},
      {"INSERT",
       [](TNmbDatabase& db) {
         db.Execute("insert into T values (4, 'four', 'note 4')");
         return std::unique_ptr<TNmbQuery>();
       },
       {"1|one|note 1", "2|two|note 2", "3|three|note 3", "4|four|note 4"}},
      {"UPDATE",
       [](TNmbDatabase& db) {
         db.Execute("update T set name = 'TWO', note = 'changed note' where id = 2");
         return std::unique_ptr<TNmbQuery>();
       },
       {"1|one|note 1", "2|TWO|changed note", "3|three|note 3"}},
      {"DELETE",
       [](TNmbDatabase& db) {
         db.Execute("delete from T where id = 1");
         return std::unique_ptr<TNmbQuery>();
       },
       {"2|two|note 2", "3|three|note 3"}},
      {"a committed transaction",
       [](TNmbDatabase& db) {
         db.StartTransaction();
         db.Execute("insert into T values (4, 'four', 'note 4')");
         auto q = Live("select * from T where id = 1");
         q->Delete();
         db.Execute("update T set name = 'TWO' where id = 2");
         db.Commit();
         return std::unique_ptr<TNmbQuery>();
       },
       {"2|TWO|note 2", "3|three|note 3", "4|four|note 4"}},
  };
  for (const TKilledWrite& c : cases) {
    SCOPED_TRACE(c.Name);
    nmbtest::TempDir dir;
    {
      auto db = Connect(dir.Path());
      db->Execute("create table T (id integer not null, name char(20), note longvarchar, primary key (id))");
      db->Execute("create index byname on T (name)");
      for (const char* row : {"(1, 'one', 'note 1')", "(2, 'two', 'note 2')", "(3, 'three', 'note 3')"})
        db->Execute(std::string("insert into T values ") + row);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Killed with the database and the query still open: nothing closes
      // or flushes after the call returned.
      try {
        auto db = Connect(dir.Path());
        std::unique_ptr<TNmbQuery> open = c.Write(*db);
        kill(getpid(), SIGKILL);
      } catch (...) {
        _exit(2);
      }
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with status " << status;
    // A reported transaction left no journal to put back. The empty log a
    // writer keeps outside a transaction while it holds the table (the mark
    // of changes in flight) goes: the rows and the check are then of the
    // files alone, without the index rebuild that mark would start.
    EXPECT_FALSE(std::filesystem::exists(dir / "T.nmbj"));
    std::filesystem::remove(dir / "T.nmbr");
    auto db = Connect(dir.Path());
    EXPECT_EQ(Rows(), c.Rows);
    EXPECT_EQ(CheckOf(*db), "");
  }
}
