/*
 * Checks the engine's message tables and the last-error record built on them. NmbEngineTemplate
 * maps engine codes to printf-style templates and gives an empty string for codes that have no
 * template or lie outside the table. NmbApiMessage looks up API codes and falls back to "Unknown
 * error". TNmbLastError formats a template with its arguments, stores code, message and place, and
 * passes the text to a log sink. It returns the negated code. Code 9999 keeps the earlier record,
 * and code 19 is stored without being logged.
 */
#include <gtest/gtest.h>

#include <set>

#include "NmbError.h"
#include "NmbMessages.h"

using namespace nmb;

TEST(NmbMessages, EngineTemplates) {
  EXPECT_EQ(NmbEngineTemplate(37), "File not found or access denied: \"%s\"");
  EXPECT_EQ(NmbEngineTemplate(190), "Ungültige Relationstabelle");
  EXPECT_EQ(NmbEngineTemplate(191), "Invalid database name \"%s\". Using a relative file path is not allowed");
  // Codes without a template, and codes outside the table.
  for (int code : {15, 17, 21, 24, 27, 39, 40, 62, 63, 96, 100, 131, 148, 163, 0, 192, -1, 9999})
    EXPECT_EQ(NmbEngineTemplate(code), "") << code;
  // Codes 1 to 191 are counted. Fourteen in-range codes in the list above have no template, so 191
  // - 14 = 177 must have one.
  int withTemplate = 0;
  for (int code = 1; code <= 191; ++code) withTemplate += NmbEngineTemplate(code).empty() ? 0 : 1;
  EXPECT_EQ(withTemplate, 191 - 14);
}

TEST(NmbMessages, ApiMessages) {
  EXPECT_EQ(NmbApiMessages().size(), 67u);
  std::set<int> codes;
  for (const TNmbApiMessage& m : NmbApiMessages()) codes.insert(m.Code);
  // Putting the codes into a set and still getting 67 proves that no code appears twice in the
  // table.
  EXPECT_EQ(codes.size(), 67u);
  EXPECT_EQ(NmbApiMessage(0), "No error");
  EXPECT_EQ(NmbApiMessage(-58), "Database not found");
  EXPECT_EQ(NmbApiMessage(-205), "Import failed");
  // -4 and 1234 both come back with the fallback text.
  EXPECT_EQ(NmbApiMessage(-4), "Unknown error");
  EXPECT_EQ(NmbApiMessage(1234), "Unknown error");
}

TEST(NmbLastError, RecordingRules) {
  TNmbLastError le;
  std::vector<std::string> logged;
  le.SetLogSink([&](int level, const std::string& subsystem, const std::string& text) {
    logged.push_back(std::to_string(level) + "|" + subsystem + "|" + text);
  });

  // The argument fills the template's %s, and the call returns -37, the negated code.
  EXPECT_EQ(le.SetLastError(37, {"/x/y.nmbd"}), -37);
  EXPECT_EQ(le.Get().Code, 37);
  EXPECT_EQ(le.Get().Msg, "File not found or access denied: \"/x/y.nmbd\"");
  ASSERT_EQ(logged.size(), 1u);
  // The sink gets level 2, the subsystem "Error <code>" and the formatted message, joined here
  // with "|".
  EXPECT_EQ(logged[0], "2|Error 37|File not found or access denied: \"/x/y.nmbd\"");

  // 9999 leaves the earlier error in place, in every form.
  EXPECT_EQ(le.SetLastError(kNmbErrAlreadyRecorded, std::string("ignored")), -9999);
  // The exception form also returns -9999 and leaves code 37 with its message in place.
  EXPECT_EQ(le.SetLastError(ENmbEngine::AlreadyRecorded()), -9999);
  EXPECT_EQ(le.Get().Code, 37);
  EXPECT_EQ(le.Get().Msg, "File not found or access denied: \"/x/y.nmbd\"");

  // Code 19 is recorded but not logged.
  le.SetLastError(19, std::span<const TNmbArg>{});
  EXPECT_EQ(le.Get().Code, 19);
  EXPECT_EQ(le.Get().Msg, "Record not found");
  // The sink was not called again, so the count stays at the single entry from code 37.
  EXPECT_EQ(logged.size(), 1u);

  // Arguments that do not fit the template.
  le.SetLastError(81, {"1"});
  // One argument for four placeholders cannot be formatted, so the unformatted template is stored
  // behind the "Invalid error message: " prefix.
  EXPECT_EQ(le.Get().Msg, "Invalid error message: Value %s of type %s exceeds the allowed range from %s to %s");
  // A string where the template wants %d fails the same way.
  le.SetLastError(189, std::string("x"));
  EXPECT_EQ(le.Get().Msg,
            "Invalid error message: String type has a length of %d, which is outside the allowed "
            "range of %d to %d");

  // A code without a template is recorded with an empty message.
  le.SetLastError(15, std::string("whatever"));
  EXPECT_EQ(le.Get().Code, 15);
  EXPECT_EQ(le.Get().Msg, "");

  // The expression form keeps the line (tabs to blanks) and the position.
  TNmbArg arg("|");
  // Arguments are the code, the source line, the template arguments and a position in that line.
  // The stored line has its tab turned into a blank.
  le.SetLastError(45, "a\t| b", std::span<const TNmbArg>(&arg, 1), 3);
  EXPECT_EQ(le.Get().Msg, "The character \"|\" is not allowed here");
  EXPECT_EQ(le.Get().Line, "a | b");
  EXPECT_EQ(le.Get().Pos, 3);

  // An exception object exists only while an error is recorded. ClearLastError removes it and also
  // empties the stored line.
  auto exc = le.CreateLastErrorExc();
  ASSERT_TRUE(exc.has_value());
  EXPECT_EQ(exc->Code(), 45);
  le.ClearLastError();
  EXPECT_FALSE(le.CreateLastErrorExc().has_value());
  EXPECT_EQ(le.Get().Line, "");
}

TEST(NmbLastError, CompilerErrorKeepsPlace) {
  TNmbLastError le;
  // Arguments are code, message, unit name, line, line number and position. SetLastError copies
  // all of the place fields into the record.
  ENmbCompilerError ce(25, "Syntax error in expression \"x +\"", "unit1", "x\t+", 7, 3);
  EXPECT_EQ(le.SetLastError(ce), -25);
  TNmbLastErrorInfo info = le.Get();
  EXPECT_EQ(info.UnitName, "unit1");
  EXPECT_EQ(info.Line, "x +");
  EXPECT_EQ(info.LineNo, 7);
  EXPECT_EQ(info.Pos, 3);
}

TEST(ENmbEngine, FormattedOrBareTemplate) {
  EXPECT_STREQ(ENmbEngine::Fmt(88, {"T"}).what(), "Table \"T\" not found");
  // Without arguments Fmt keeps the bare template, with no "Invalid error message" prefix.
  EXPECT_STREQ(ENmbEngine::Fmt(88, {}).what(), "Table \"%s\" not found");
  EXPECT_EQ(ENmbEngine::Fmt(88, {"T"}).Code(), 88);
  EXPECT_EQ(ENmbEngine::AlreadyRecorded().Code(), 9999);
}
