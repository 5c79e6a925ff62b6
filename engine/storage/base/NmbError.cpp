/*
 * Builds engine exceptions from message templates and keeps a session's last error. Fmt and
 * NmbFormatEngineMessage both format the code's template and fall back to the template text when
 * the arguments do not fit. Each SetLastError overload produces a message and hands it to Record,
 * which stores it under mu_, logs outside the lock and returns the negated code.
 */
#include "NmbError.h"

#include <algorithm>

namespace nmb {

namespace {

std::string TabsToBlanks(std::string s) {
  // One blank per tab keeps character positions, so Pos still points at the same character.
  std::replace(s.begin(), s.end(), '\t', ' ');
  return s;
}

}  // namespace

ENmbEngine::ENmbEngine(int code, const std::string& description)
    : std::runtime_error(description), code_(static_cast<int16_t>(code)) {}

ENmbEngine ENmbEngine::Fmt(int code, std::initializer_list<TNmbArg> args) {
  return Fmt(code, std::span<const TNmbArg>(args.begin(), args.size()));
}

ENmbEngine ENmbEngine::Fmt(int code, std::span<const TNmbArg> args) {
  const std::string& tmpl = NmbEngineTemplate(code);
  try {
    return ENmbEngine(code, NmbFormat(tmpl, args));
  } catch (const EFormatError&) {
    return ENmbEngine(code, tmpl);
  }
}

ENmbEngine ENmbEngine::AlreadyRecorded() {
  return ENmbEngine(kNmbErrAlreadyRecorded,
                    "Non-critical internal exception: the error has already been recorded and this "
                    "exception can be ignored");
}

std::string NmbFormatEngineMessage(int code, std::span<const TNmbArg> args) {
  const std::string& tmpl = NmbEngineTemplate(code);
  try {
    return NmbFormat(tmpl, args);
  } catch (const EFormatError&) {
    return "Invalid error message: " + tmpl;
  }
}

void TNmbLastError::SetLogSink(TLogSink sink) {
  std::lock_guard lock(mu_);
  log_ = std::move(sink);
}

int16_t TNmbLastError::Record(int code, const std::string& msg, const std::string* line, int pos,
                              const ENmbCompilerError* ce) {
  // An already-recorded error returns -9999 and leaves both the record and the log untouched.
  if (code == kNmbErrAlreadyRecorded) return static_cast<int16_t>(-code);
  TLogSink log;
  {
    std::lock_guard lock(mu_);
    info_.Code = static_cast<int16_t>(code);
    info_.Msg = msg;
    if (ce) {
      info_.UnitName = ce->ErrorUnitName;
      info_.Line = TabsToBlanks(ce->ErrorLine);
      info_.LineNo = ce->ErrorLineNo;
      info_.Pos = ce->ErrorCharNo;
    } else if (line) {
      info_.Line = TabsToBlanks(*line);
      info_.Pos = pos;
    }
    // The sink is copied and called after the lock is released, so a sink that records an error
    // itself cannot deadlock on mu_.
    log = log_;
  }
  // "Record not found" is an ordinary outcome of searches and is not logged.
  if (log && code != nmbErrRecordNotFound) log(2, NmbFormat("Error %d", {code}), msg);
  return static_cast<int16_t>(-code);
}

int16_t TNmbLastError::SetLastError(int code, std::span<const TNmbArg> args) {
  return Record(code, NmbFormatEngineMessage(code, args), nullptr, 0, nullptr);
}

int16_t TNmbLastError::SetLastError(int code, const std::string& description) {
  TNmbArg arg(description);
  // The description is the template's only argument.
  return Record(code, NmbFormatEngineMessage(code, std::span<const TNmbArg>(&arg, 1)), nullptr, 0, nullptr);
}

int16_t TNmbLastError::SetLastError(const ENmbEngine& exc) {
  // The cast gives null for a plain ENmbEngine, so only a compiler error adds unit, line and
  // positions.
  return Record(exc.Code(), exc.what(), nullptr, 0, dynamic_cast<const ENmbCompilerError*>(&exc));
}

int16_t TNmbLastError::SetLastError(int code, const std::string& expression, std::span<const TNmbArg> args,
                                    int position) {
  return Record(code, NmbFormatEngineMessage(code, args), &expression, position, nullptr);
}

std::optional<ENmbEngine> TNmbLastError::CreateLastErrorExc() const {
  std::lock_guard lock(mu_);
  // A zero code, as ClearLastError leaves it, yields no exception; the exception carries no
  // location fields.
  if (info_.Code <= 0) return std::nullopt;
  return ENmbEngine(info_.Code, info_.Msg);
}

void TNmbLastError::ClearLastError() {
  std::lock_guard lock(mu_);
  info_ = TNmbLastErrorInfo{};
}

void TNmbLastError::Restore(const TNmbLastErrorInfo& info) {
  std::lock_guard lock(mu_);
  info_ = info;
}

TNmbLastErrorInfo TNmbLastError::Get() const {
  std::lock_guard lock(mu_);
  return info_;
}

}  // namespace nmb
