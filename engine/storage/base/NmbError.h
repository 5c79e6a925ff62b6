// Engine exceptions and the last-error record of a session.
//
// Inside the engine a failure travels either as an ENmbEngine carrying an
// engine code, or as a negated engine code returned by an operation after the
// code and its formatted message were recorded in the session's last error.
// The session boundary turns both into API result codes (see NmbMessages.h).
//
// Code 9999 means "already recorded": an ENmbEngine with that code carries a
// fixed text, and recording it leaves the last error as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "NmbFormat.h"
#include "NmbMessages.h"

namespace nmb {

// An engine failure with its engine code.
class ENmbEngine : public std::runtime_error {
 public:
  // A finished description.
  ENmbEngine(int code, const std::string& description);
  ~ENmbEngine() override = default;

  // The template of `code` formatted with `args`; when they do not fit, the
  // bare template.
  static ENmbEngine Fmt(int code, std::initializer_list<TNmbArg> args);
  static ENmbEngine Fmt(int code, std::span<const TNmbArg> args);
  // The exception for an error that has already been recorded (code 9999).
  static ENmbEngine AlreadyRecorded();

  int16_t Code() const { return code_; }
  std::string Message() const { return what(); }

 private:
  int16_t code_;
};

// A compile error of an expression or program, with where it lies.
class ENmbCompilerError : public ENmbEngine {
 public:
  ENmbCompilerError(int code, const std::string& description, std::string unitName, std::string errorLine, int lineNo,
                    int charNo)
      : ENmbEngine(code, description),
        ErrorUnitName(std::move(unitName)),
        ErrorLine(std::move(errorLine)),
        ErrorLineNo(lineNo),
        ErrorCharNo(charNo) {}

  std::string ErrorUnitName;
  std::string ErrorLine;
  int ErrorLineNo;
  int ErrorCharNo;
};

// Formats the template of `code` with `args` as the engine records it: when
// the arguments do not fit, "Invalid error message: " followed by the template.
std::string NmbFormatEngineMessage(int code, std::span<const TNmbArg> args);

// The fields of a recorded error.
struct TNmbLastErrorInfo {
  int16_t Code = 0;
  std::string Msg;
  std::string Line;  // expression or program line, tabs replaced by blanks
  int Pos = 0;       // character position in Line
  std::string UnitName;
  int LineNo = 0;
};

// The last error of one session. Every recording returns the negated code.
//
// Thread-safety: all members lock `mu_`; the record may be written by the
// session's caller and read by another thread.
class TNmbLastError {
 public:
  // Receives a log line (level, subsystem, text) for each recorded error.
  using TLogSink = std::function<void(int level, const std::string& subsystem, const std::string& text)>;

  void SetLogSink(TLogSink sink);

  int16_t SetLastError(int code, std::span<const TNmbArg> args);
  int16_t SetLastError(int code, std::initializer_list<TNmbArg> args) {
    return SetLastError(code, std::span<const TNmbArg>(args.begin(), args.size()));
  }
  int16_t SetLastError(int code, const std::string& description);
  int16_t SetLastError(const ENmbEngine& exc);
  int16_t SetLastError(int code, const std::string& expression, std::span<const TNmbArg> args, int position);

  // An exception for the recorded code and message, or none when no error is recorded.
  std::optional<ENmbEngine> CreateLastErrorExc() const;
  void ClearLastError();
  TNmbLastErrorInfo Get() const;
  // Puts back a record taken with Get (the error a clean-up must not hide).
  void Restore(const TNmbLastErrorInfo& info);

 private:
  int16_t Record(int code, const std::string& msg, const std::string* line, int pos, const ENmbCompilerError* ce);

  mutable std::mutex mu_;
  TNmbLastErrorInfo info_;  // guarded by mu_
  TLogSink log_;            // guarded by mu_
};

}  // namespace nmb
