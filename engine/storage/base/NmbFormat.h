// Safe formatting of message templates.
//
// Message templates (engine codes, component contexts) contain "%s" and "%d"
// placeholders, optionally with flags, width and precision ("%.2d", "%-20s"),
// and "%%" for a percent sign. Arguments are typed values, never raw varargs,
// so a template whose placeholders do not fit its arguments can be detected
// and reported instead of reading garbage.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nmb {

// One format argument: a text or an integer.
class TNmbArg {
 public:
  TNmbArg(std::string s) : v_(std::move(s)) {}
  TNmbArg(std::string_view s) : v_(std::string(s)) {}
  TNmbArg(const char* s) : v_(std::string(s ? s : "")) {}
  TNmbArg(int i) : v_(static_cast<int64_t>(i)) {}
  TNmbArg(long i) : v_(static_cast<int64_t>(i)) {}
  TNmbArg(long long i) : v_(static_cast<int64_t>(i)) {}
  TNmbArg(unsigned i) : v_(static_cast<int64_t>(i)) {}
  TNmbArg(unsigned long i) : v_(static_cast<int64_t>(i)) {}

  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  const std::string& Text() const { return std::get<std::string>(v_); }
  int64_t Int() const { return std::get<int64_t>(v_); }

 private:
  std::variant<std::string, int64_t> v_;
};

using TNmbArgs = std::vector<TNmbArg>;

// Raised by NmbFormat when the template and the arguments do not fit.
class EFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Formats `tmpl` with `args`: "%s" takes a text argument, "%d" an integer one,
// in order. Too few arguments, an argument of the other kind or an unknown
// conversion raise EFormatError; surplus arguments are ignored.
std::string NmbFormat(std::string_view tmpl, std::span<const TNmbArg> args);
inline std::string NmbFormat(std::string_view tmpl, std::initializer_list<TNmbArg> args) {
  return NmbFormat(tmpl, std::span<const TNmbArg>(args.begin(), args.size()));
}

}  // namespace nmb
