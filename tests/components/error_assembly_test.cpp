/*
 * Checks how NmbRaiseError and NmbRaiseExpressionError build exception messages from a caller's
 * context, an API code and the session's last recorded engine error. RaiseFor catches what is
 * thrown and flattens it into a Raised record, so a table of cases can compare message, exception
 * type, code and reason. Two sessions are created, and only one of them is given a last error
 * through the session list's services. Both sessions are deleted at the end.
 */
#include <gtest/gtest.h>

#include "DbError.h"
#include "NmbSession.h"
#include "NmbSessionApi.h"

using namespace nmb;
using namespace nmb::components;

namespace {

// The observable parts of one raised exception. nmbError and reason stay 0 when only a plain
// EDatabaseError was caught.
struct Raised {
  std::string message;
  bool nimbra = false;  // ENimbraDBError rather than a plain EDatabaseError
  int16_t nmbError = 0;
  int16_t reason = 0;
};

// The ENimbraDBError handler comes first so that it, not the general handler, takes an exception
// of that type. If nothing is thrown, the returned record keeps its defaults.
Raised RaiseFor(int16_t sessHdl, int16_t apiCode) {
  Raised r;
  try {
    NmbRaiseError("Opening table \"T\"", sessHdl, apiCode);
  } catch (const ENimbraDBError& e) {
    r = {e.what(), true, e.NmbError, e.Reason};
  } catch (const EDatabaseError& e) {
    r = {e.what(), false, 0, 0};
  }
  return r;
}

}  // namespace

TEST(ErrorAssembly, FiveCases) {
  int16_t withError = NmbSessCreate("");
  int16_t without = NmbSessCreate("");
  // Error 37 is recorded on the first session only. The cases expect it back as reason -37 (the
  // recorded number negated) and as engineMsg, with the file argument filled in.
  TSessionList::Instance().Get(withError)->Services().LastError.SetLastError(37, {"/d/T.nmbt"});
  const std::string engineMsg = "File not found or access denied: \"/d/T.nmbt\"";
  struct Case {
    int16_t sess;
    int16_t api;
    std::string message;
    bool nimbra;
    int16_t reason;
  };
  const Case cases[] = {
      // Codes that never carry the engine message.
      {withError, -101, "Opening table \"T\": The table handle is invalid", false, 0},
      {withError, -102,
       "Opening table \"T\": An error occured in the database engine. Please save your work and "
       "re-start the application",
       false, 0},
      {withError, -104, "Opening table \"T\": The statement handle is invalid", false, 0},
      {withError, -105, "Opening table \"T\": The session handle is invalid", false, 0},
      {withError, -108, "Opening table \"T\": A communication error with the remote server has been detected", false,
       0},
      {withError, -203, "Opening table \"T\": Unspecified error", false, 0},
      // Reason recorded, API message and engine message.
      {withError, -1, "Opening table \"T\": Cannot open table. " + engineMsg, true, -37},
      {withError, -4, "Opening table \"T\": Unknown error. " + engineMsg, true, -37},
      // Reason recorded and -100: the engine message alone.
      {withError, -100, "Opening table \"T\": " + engineMsg, true, -37},
      // No reason: the API message, empty for -100.
      {without, -1, "Opening table \"T\": Cannot open table", true, 0},
      {without, -100, "Opening table \"T\": ", true, 0},
      {without, -4, "Opening table \"T\": Unknown error", true, 0},
  };
  // nmbError is compared only for Nimbra errors, where it must equal the API code passed in.
  for (const Case& c : cases) {
    Raised r = RaiseFor(c.sess, c.api);
    EXPECT_EQ(r.message, c.message) << c.api;
    EXPECT_EQ(r.nimbra, c.nimbra) << c.api;
    if (c.nimbra) {
      EXPECT_EQ(r.nmbError, c.api);
      EXPECT_EQ(r.reason, c.reason) << c.api;
    }
  }
  NmbSessDelete(withError);
  NmbSessDelete(without);
}

TEST(ErrorAssembly, ExpressionError) {
  int16_t s = NmbSessCreate("");
  TNmbArg arg("|");
  // Records error 45 with the expression, one argument "|" and 7. The expected ErrorLine "a > 1 |"
  // is the expression's first 7 characters, and the reason comes back negated as -45.
  TSessionList::Instance().Get(s)->Services().LastError.SetLastError(45, "a > 1 | b", std::span<const TNmbArg>(&arg, 1),
                                                                     7);
  try {
    NmbRaiseExpressionError(s, -7, "a > 1 | b");
    FAIL() << "no exception";
  } catch (const ENimbraDBExpressionError& e) {
    EXPECT_EQ(e.Expression, "a > 1 | b");
    EXPECT_EQ(e.ErrorLine, "a > 1 |");
    EXPECT_EQ(e.ErrorReason, "The character \"|\" is not allowed here");
    // what() joins five parts with CRLF: a heading, the whole expression, a fixed line, the error
    // line and the reason.
    EXPECT_EQ(std::string(e.what()),
              "Invalid expression\r\na > 1 | b\r\nHinter\r\na > 1 |\r\nThe character \"|\" is not allowed here");
    EXPECT_EQ(e.NmbError, -7);
    EXPECT_EQ(e.Reason, -45);
  }
  NmbSessDelete(s);
}
