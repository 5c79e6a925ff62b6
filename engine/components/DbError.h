// The exceptions that reach the application, and how a component turns a
// failed session operation into one.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace nmb::components {

// A database error of the data-access framework.
class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed engine operation: the API result code and the negated engine code
// (0 when the engine recorded none).
class ENimbraDBError : public EDatabaseError {
 public:
  ENimbraDBError(int16_t nmbError, int16_t reason, const std::string& message)
      : EDatabaseError(message), NmbError(nmbError), Reason(reason) {}
  int16_t NmbError;
  int16_t Reason;
};

// An expression given by the application that could not be compiled or evaluated.
class ENimbraDBExpressionError : public ENimbraDBError {
 public:
  ENimbraDBExpressionError(int16_t nmbError, int16_t reason, const std::string& message, std::string expression,
                           std::string errorLine, std::string errorReason)
      : ENimbraDBError(nmbError, reason, message),
        Expression(std::move(expression)),
        ErrorLine(std::move(errorLine)),
        ErrorReason(std::move(errorReason)) {}
  std::string Expression;
  std::string ErrorLine;
  std::string ErrorReason;
};

// A statement the parser refused: the position of the error, 1-based.
class ENimbraSQLError : public ENimbraDBError {
 public:
  ENimbraSQLError(int16_t nmbError, int16_t reason, const std::string& message, int32_t row, int32_t col)
      : ENimbraDBError(nmbError, reason, message), ErrorRow(row), ErrorCol(col) {}
  int32_t ErrorRow;
  int32_t ErrorCol;
};

// A query opened for a result whose statement produced none; the message is
// the SQL text.
class ENoResultSet : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

// Builds the exception for a negative API code of session `sessHdl`, with
// `context` naming the operation (already formatted):
//  - codes -101, -102, -104 to -108 and -203: EDatabaseError "context: API message";
//  - a recorded engine error and a code other than -100: ENimbraDBError
//    "context: API message. engine message";
//  - a recorded engine error and -100: "context: engine message";
//  - no recorded engine error: "context: API message" (empty for -100).
// The session's last error is read here, so a caller that releases the
// session must build the exception first.
[[nodiscard]] std::exception_ptr NmbMakeError(const std::string& context, int16_t sessHdl, int16_t apiCode);
[[noreturn]] void NmbRaiseError(const std::string& context, int16_t sessHdl, int16_t apiCode);
// Raises when `result` is negative; returns it otherwise.
int32_t NmbCheck(int32_t result, int16_t sessHdl, const std::string& context);

// Raises the engine's "This feature is not supported: feature" (code 187)
// for an operation whose engine step is not there yet, as
// "context: message", before anything is changed.
[[noreturn]] void NmbRaiseNotSupported(const std::string& context, const std::string& feature);

// Builds the error for an expression `expression` that failed with `apiCode`:
// the message joins the API message, the expression, the recorded error line
// cut after the error position, and the engine message.
[[noreturn]] void NmbRaiseExpressionError(int16_t sessHdl, int16_t apiCode, const std::string& expression);

}  // namespace nmb::components
