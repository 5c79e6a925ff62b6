// The message of the exception an action raises, for tests of error texts.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace nmbtest {

// The text of what `f` raised; empty when it raised nothing.
inline std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace nmbtest
