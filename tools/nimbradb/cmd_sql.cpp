// nimbradb LOCATION ["SQL"], tables, schema, check: the SQL shell of the
// engine and the commands that show a database's tables.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "DbError.h"
#include "NmbCatalog.h"
#include "NmbDmlCommand.h"
#include "NmbLocSess.h"
#include "NmbQuery.h"
#include "NmbRecordValues.h"
#include "NmbSessionApi.h"
#include "NmbSqlExecute.h"
#include "NmbStatement.h"
#include "NmbTool.h"
#include "NmbToolText.h"
#include "NmbWriteCommand.h"
#include "ShellSession.h"

using namespace nmb;
using namespace nmb::components;

namespace {

struct TShellOptions {
  std::string Location;
  std::optional<std::string> Sql;
  bool Exclusive = false;
  std::string NullText;      // what a NULL value prints as
  bool Box = false;          // an aligned table instead of tab-separated lines
  bool Transaction = false;  // every statement in one transaction
};

bool ParseShellArgs(const TNmbToolArgs& args, TShellOptions& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--exclusive") {
      o.Exclusive = true;
    } else if (a == "--box") {
      o.Box = true;
    } else if (a == "--transaction") {
      o.Transaction = true;
    } else if (a == "--null") {
      if (++i == args.size()) return false;
      o.NullText = args[i];
    } else if (a.rfind("--", 0) == 0) {
      return false;
    } else if (o.Location.empty()) {
      o.Location = a;
    } else if (!o.Sql) {
      o.Sql = a;
    } else {
      return false;
    }
  }
  return !o.Location.empty();
}

// Whether the line ends a statement: its last visible character is ";".
bool EndsStatement(const std::string& line) {
  size_t e = line.find_last_not_of(" \t\r");
  return e != std::string::npos && line[e] == ';';
}

bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n;") == std::string::npos; }

// Lines from the terminal go through the line editor (history, editing)
// when its library is installed; it is loaded only for a person at a
// terminal, so that a shell run from a script does not pay for loading it.
class TLineSource {
 public:
  TLineSource() : interactive_(isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    if (!interactive_) return;
    if (void* lib = ::dlopen("libedit.so.2", RTLD_NOW | RTLD_LOCAL)) {
      read_line_ = reinterpret_cast<char* (*)(const char*)>(::dlsym(lib, "readline"));
      add_history_ = reinterpret_cast<int (*)(const char*)>(::dlsym(lib, "add_history"));
      if (!read_line_ || !add_history_) read_line_ = nullptr;
    }
  }
  bool Interactive() const { return interactive_; }
  bool Next(std::string& line, bool continuation) {
    const char* prompt = continuation ? "   ...> " : "nimbradb> ";
    if (interactive_ && read_line_) {
      char* p = read_line_(prompt);
      if (!p) return false;
      line = p;
      std::free(p);
      return true;
    }
    if (interactive_) {
      std::fputs(prompt, stdout);
      std::fflush(stdout);
    }
    return static_cast<bool>(std::getline(std::cin, line));
  }
  void Remember(const std::string& statement) {
    if (interactive_ && read_line_) add_history_(statement.c_str());
  }

 private:
  bool interactive_;
  char* (*read_line_)(const char*) = nullptr;
  int (*add_history_)(const char*) = nullptr;
};

// The number of characters of a UTF-8 text.
size_t DisplayWidth(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Prints the rows of a result table: a header line with the column names
// and one line per row, tab-separated, or (box) as an aligned table. Values
// are escaped as load reads them (NmbToolText.h), so a row is one line
// whatever bytes its values hold.
void PrintResult(TNmbBaseTable& t, const TShellOptions& o) {
  const TNmbColumnDefs& cols = t.Schema().Columns;
  std::vector<std::vector<std::string>> lines;
  lines.emplace_back();
  for (int c = 0; c < cols.GetCount(); ++c) lines.back().push_back(cols.GetColumnDef(c).Name);
  std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
  for (int32_t n = t.GetFirstRecordNo(); n > 0; n = t.GetNextRecordNo(n)) {
    if (t.ReadRecord(n, rec.data()) < 0) throw std::runtime_error("cannot read a result row");
    lines.emplace_back();
    for (int c = 0; c < cols.GetCount(); ++c)
      lines.back().push_back(NmbToolFieldText(t, rec.data(), c).value_or(o.NullText));
  }
  if (!o.Box) {
    for (const auto& line : lines) {
      std::string text;
      for (size_t c = 0; c < line.size(); ++c) text += (c ? "\t" : "") + line[c];
      text += '\n';
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
    return;
  }
  std::vector<size_t> width(lines.front().size(), 0);
  for (const auto& line : lines)
    for (size_t c = 0; c < line.size(); ++c) width[c] = std::max(width[c], DisplayWidth(line[c]));
  std::string rule = "+";
  for (size_t w : width) rule += std::string(w + 2, '-') + "+";
  std::printf("%s\n", rule.c_str());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string text = "|";
    for (size_t c = 0; c < lines[i].size(); ++c)
      text += " " + lines[i][c] + std::string(width[c] - DisplayWidth(lines[i][c]), ' ') + " |";
    std::printf("%s\n", text.c_str());
    if (i == 0) std::printf("%s\n", rule.c_str());
  }
  std::printf("%s\n", rule.c_str());
}

int RunStatement(TShellSession& s, const TShellOptions& o, const std::string& sql, int lineNo) {
  auto fail = [&](int32_t r) {
    // A command's own result is the negated engine code of the recorded
    // error; its message is that error's alone.
    if (r == -static_cast<int32_t>(s.Services().LastError.Get().Code)) r = nmbApiEngineError;
    std::fprintf(stderr, "%s\n", s.Message("line " + std::to_string(lineNo), r).c_str());
    return 1;
  };
  constexpr int32_t kApiCannotExecute = -60;
  TNmbStatement st(s.Catalog(), s.Services());
  if (int16_t r = st.SetText(sql); r < 0) return fail(r);
  if (st.Prepare(0) < 0) return fail(st.LastPrepareResult());
  int32_t r = st.Execute();
  if (r < 0) return fail(r == kApiCannotExecute ? st.LastCommandResult() : r);
  // The last command decides what is shown: a query its rows, a write
  // command the number of rows it touched.
  TNmbCommandList& cmds = st.Commands();
  if (cmds.Count() == 0) return 0;
  TNmbCommand& last = cmds.Item(cmds.Count() - 1);
  if (auto* q = dynamic_cast<TNmbQuery*>(&last)) {
    if (TNmbBaseTable* t = q->ResultRelIdx() > 0 ? s.Catalog().GetBaseTable(q->ResultRelIdx()) : nullptr)
      PrintResult(*t, o);
  } else if (dynamic_cast<TNmbWriteCommand*>(&last)) {
    std::printf("%d rows\n", r);
  }
  return 0;
}

// Runs the statement given, or the statements of standard input, each
// ended by ";" at the end of a line. A script stops at its first failure; a
// person at a terminal goes on, unless `stopAtFailure`. 0, or 1 when a
// statement failed.
int RunStatements(TShellSession& s, const TShellOptions& o, bool stopAtFailure) {
  if (o.Sql) return RunStatement(s, o, *o.Sql, 1);
  TLineSource in;
  std::string statement;
  std::string line;
  int lineNo = 0;
  int startLine = 0;
  int status = 0;
  while (in.Next(line, !statement.empty())) {
    ++lineNo;
    // A statement's line is the first that is not blank.
    if (IsBlank(statement)) startLine = lineNo;
    statement += line;
    statement += '\n';
    if (!EndsStatement(line)) continue;
    in.Remember(statement.substr(0, statement.size() - 1));
    std::string sql = statement;
    statement.clear();
    if (IsBlank(sql)) continue;
    if (RunStatement(s, o, sql, startLine) != 0) {
      status = 1;
      if (stopAtFailure || !in.Interactive()) return 1;
    }
  }
  if (!IsBlank(statement) && RunStatement(s, o, statement, startLine) != 0) status = 1;
  return status;
}

// Runs the statements as one transaction: the first failure takes back
// every one, and the commit decides the exit code.
int RunTransaction(TShellSession& s, const TShellOptions& o) {
  auto fail = [&](const std::string& where) {
    std::fprintf(stderr, "%s\n", s.Message(where, nmbApiEngineError).c_str());
    return 1;
  };
  if (s.Catalog().BeginTransaction() < 0) return fail("transaction");
  if (RunStatements(s, o, true) != 0) {
    TNmbLastErrorInfo failure = s.Services().LastError.Get();
    s.Catalog().EndTransaction(false);
    s.Services().LastError.Restore(failure);
    return 1;
  }
  if (s.Catalog().EndTransaction(true) < 0) return fail("commit");
  return 0;
}

int RunShell(const TShellOptions& o) {
  TShellSession s(o.Location, o.Exclusive);
  return o.Transaction ? RunTransaction(s, o) : RunStatements(s, o, false);
}

int Usage(const char* text) {
  std::fprintf(stderr, "usage: nimbradb %s\n", text);
  return 1;
}

bool ParseLocationArgs(const TNmbToolArgs& args, std::string& location, std::string& table, bool& exclusive) {
  for (const std::string& a : args) {
    if (a == "--exclusive")
      exclusive = true;
    else if (a.rfind("--", 0) == 0)
      return false;
    else if (location.empty())
      location = a;
    else if (table.empty())
      table = a;
    else
      return false;
  }
  return !location.empty();
}

}  // namespace

int NmbToolShell(const TNmbToolArgs& args) {
  TShellOptions o;
  if (!ParseShellArgs(args, o)) return Usage("LOCATION [--exclusive] [--transaction] [--null TEXT] [--box] [\"SQL\"]");
  try {
    return RunShell(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

int NmbToolTables(const TNmbToolArgs& args) {
  std::string location, table;
  bool exclusive = false;
  if (!ParseLocationArgs(args, location, table, exclusive) || !table.empty())
    return Usage("tables LOCATION [--exclusive]");
  try {
    TShellSession s(location, exclusive);
    std::printf("TableName\n");
    for (const std::string& name : s.Catalog().GetTableNames()) std::printf("%s\n", name.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

int NmbToolSchema(const TNmbToolArgs& args) {
  std::string location, table;
  bool exclusive = false;
  if (!ParseLocationArgs(args, location, table, exclusive)) return Usage("schema LOCATION [TABLE] [--exclusive]");
  try {
    TShellSession s(location, exclusive);
    std::vector<std::string> names = table.empty() ? s.Catalog().GetTableNames() : std::vector<std::string>{table};
    for (const std::string& name : names) {
      std::string text;
      int32_t r = NmbSqlTableSchemaText(s.Catalog(), s.Services(), name, text);
      if (r < 0) {
        std::fprintf(stderr, "%s\n", s.Message("nimbradb schema " + name, r).c_str());
        return 1;
      }
      std::fputs(text.c_str(), stdout);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

int NmbToolCheck(const TNmbToolArgs& args) {
  std::string location, table;
  bool exclusive = false;
  if (!ParseLocationArgs(args, location, table, exclusive)) return Usage("check LOCATION [TABLE] [--exclusive]");
  try {
    TShellSession s(location, exclusive);
    TNmbCatalog& c = s.Catalog();
    std::vector<std::string> names = table.empty() ? c.GetTableNames() : std::vector<std::string>{table};
    for (const std::string& name : names) {
      // With write rights where the files allow it, so that a transaction a
      // dead session left behind is rolled back before the check reads.
      int16_t idx = c.TryOpenTable(name, "", kNmbRightsWrite, false, false);
      if (idx < 0) {
        std::fprintf(stderr, "%s\n", s.Message("nimbradb check " + name, -100).c_str());
        return 1;
      }
    }
    int16_t report = c.CheckTable(table.empty() ? int16_t(0) : c.FindRltnIdx(table));
    if (report < 0) {
      std::fprintf(stderr, "%s\n", s.Message("nimbradb check", -100).c_str());
      return 1;
    }
    TNmbBaseTable& t = *c.GetBaseTable(report);
    std::printf("TableName\tObjectType\tObjectName\tSeverity\tDescription\n");
    std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
    bool severe = false;
    for (int32_t n = t.GetFirstRecordNo(); n > 0; n = t.GetNextRecordNo(n)) {
      if (t.ReadRecord(n, rec.data()) < 0) break;
      std::string line;
      for (int col = 0; col < 5; ++col) {
        if (col) line += '\t';
        line += NmbGetFieldText(t, rec.data(), col).value_or("");
      }
      severe = severe || NmbGetFieldText(t, rec.data(), 3).value_or("") == "2";
      std::printf("%s\n", line.c_str());
    }
    c.CloseRelation(report, false, true);
    return severe ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
