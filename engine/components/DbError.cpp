/*
 * Turns a negative session API code into an exception. NmbMakeError picks the exception type and
 * message from the code and from the engine error the session recorded, and NmbRaiseError and
 * NmbCheck throw what it builds. The not-supported and expression raisers build their exceptions
 * directly. Each builder reads the session's last error when it runs, so it must run while the
 * session still holds the error of the failed call.
 */
#include "DbError.h"

#include "NmbError.h"
#include "NmbFormat.h"
#include "NmbMessages.h"
#include "NmbSessionApi.h"

namespace nmb::components {

std::exception_ptr NmbMakeError(const std::string& context, int16_t sessHdl, int16_t apiCode) {
  std::string apiMsg(NmbApiMessage(apiCode));
  // These codes take the API message alone, and the session is never asked for an engine error.
  switch (apiCode) {
    case -101:
    case -102:
    case -104:
    case -105:
    case -106:
    case -107:
    case -108:
    case -203:
      return std::make_exception_ptr(EDatabaseError(NmbFormat("%s: %s", {context, apiMsg})));
    default:
      break;
  }
  int16_t reason = 0;
  std::string engineMsg;
  // A failed lookup resets both values, so the exception is built as if the engine had recorded
  // nothing.
  if (NmbSessGetLastError(sessHdl, reason, engineMsg, 4096) != 0) {
    reason = 0;
    engineMsg.clear();
  }
  if (reason != 0 && apiCode != nmbApiEngineError)
    return std::make_exception_ptr(
        ENimbraDBError(apiCode, reason, NmbFormat("%s: %s. %s", {context, apiMsg, engineMsg})));
  if (reason != 0)
    return std::make_exception_ptr(ENimbraDBError(apiCode, reason, NmbFormat("%s: %s", {context, engineMsg})));
  // For nmbApiEngineError with no recorded reason, the API message is dropped, which leaves
  // "context: ".
  if (apiCode == nmbApiEngineError) apiMsg.clear();
  return std::make_exception_ptr(ENimbraDBError(apiCode, 0, NmbFormat("%s: %s", {context, apiMsg})));
}

void NmbRaiseError(const std::string& context, int16_t sessHdl, int16_t apiCode) {
  std::rethrow_exception(NmbMakeError(context, sessHdl, apiCode));
}

int32_t NmbCheck(int32_t result, int16_t sessHdl, const std::string& context) {
  // Only negative results raise. Zero and positive values pass through unchanged, and a negative
  // result becomes the int16_t API code.
  if (result < 0) NmbRaiseError(context, sessHdl, static_cast<int16_t>(result));
  return result;
}

void NmbRaiseNotSupported(const std::string& context, const std::string& feature) {
  TNmbArg arg(feature);
  std::string engineMsg = NmbFormatEngineMessage(nmbErrNotSupported, std::span<const TNmbArg>(&arg, 1));
  // The reason is stored negated, matching the negated engine code that ENimbraDBError carries.
  throw ENimbraDBError(nmbApiEngineError, -nmbErrNotSupported, NmbFormat("%s: %s", {context, engineMsg}));
}

void NmbRaiseExpressionError(int16_t sessHdl, int16_t apiCode, const std::string& expression) {
  std::string apiMsg(NmbApiMessage(apiCode));
  int16_t reason = 0;
  std::string engineMsg;
  std::string line;
  int pos = 0;
  // The error position is asked for only when the last error was read. A failed read leaves reason
  // 0, an empty engine message and position 0, so the cut line is empty.
  if (NmbSessGetLastError(sessHdl, reason, engineMsg, 4096) == 0) pos = NmbSessGetLastErrorPos(sessHdl, line, 4096);
  if (pos < 0) pos = 0;
  // The line as far as the error, at most 255 characters.
  std::string cut = line.substr(0, std::min<size_t>(static_cast<size_t>(pos), line.size()));
  if (cut.size() > 255) cut.resize(255);
  throw ENimbraDBExpressionError(apiCode, reason,
                                 NmbFormat("%s\r\n%s\r\nHinter\r\n%s\r\n%s", {apiMsg, expression, cut, engineMsg}),
                                 expression, cut, engineMsg);
}

}  // namespace nmb::components
