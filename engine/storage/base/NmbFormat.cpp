/*
 * Expands a template in one pass, copying plain characters and replacing each placeholder with the
 * next argument's text, which Pad then aligns to the width. A placeholder is read as an optional
 * '-', width digits, an optional '.' with precision digits, then 's' or 'd'. Any mismatch throws
 * EFormatError, so no partial output is returned.
 */
#include "NmbFormat.h"

#include <cstdlib>

namespace nmb {

namespace {

// Text at or beyond the width is never cut; "abc" at width 5 becomes "  abc", or "abc  " when
// left-aligned.
void Pad(std::string& out, const std::string& text, bool left, size_t width) {
  if (text.size() >= width) {
    out += text;
  } else if (left) {
    out += text;
    out.append(width - text.size(), ' ');
  } else {
    out.append(width - text.size(), ' ');
    out += text;
  }
}

}  // namespace

std::string NmbFormat(std::string_view tmpl, std::span<const TNmbArg> args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= tmpl.size()) throw EFormatError("format ends inside a placeholder");
    if (tmpl[i] == '%') {
      out += '%';
      continue;
    }
    bool left = false;
    if (tmpl[i] == '-') {
      left = true;
      if (++i >= tmpl.size()) throw EFormatError("format ends inside a placeholder");
    }
    size_t width = 0;
    while (i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9') {
      width = width * 10 + static_cast<size_t>(tmpl[i] - '0');
      // The cap bounds the padding and keeps the digit accumulation from overflowing; "%5000s"
      // throws.
      if (width > 4096) throw EFormatError("width too large");
      ++i;
    }
    int prec = -1;
    if (i < tmpl.size() && tmpl[i] == '.') {
      prec = 0;
      ++i;
      while (i < tmpl.size() && tmpl[i] >= '0' && tmpl[i] <= '9') {
        prec = prec * 10 + (tmpl[i] - '0');
        if (prec > 4096) throw EFormatError("precision too large");
        ++i;
      }
    }
    if (i >= tmpl.size()) throw EFormatError("format ends inside a placeholder");
    char conv = tmpl[i];
    if (conv != 's' && conv != 'd') throw EFormatError("unknown conversion");
    // Arguments are taken strictly in order, one per placeholder; "%%" takes none.
    if (next >= args.size()) throw EFormatError("too few arguments");
    const TNmbArg& a = args[next++];
    std::string text;
    if (conv == 's') {
      if (!a.IsText()) throw EFormatError("text argument expected");
      text = a.Text();
      // "%.2s" with "abc" yields "ab".
      if (prec >= 0 && text.size() > static_cast<size_t>(prec)) text.resize(static_cast<size_t>(prec));
    } else {
      if (a.IsText()) throw EFormatError("integer argument expected");
      int64_t v = a.Int();
      bool neg = v < 0;
      // Precision gives the minimum number of digits, as "%.2d" -> "05".
      std::string digits = neg ? std::to_string(v).substr(1) : std::to_string(v);
      if (prec > 0 && digits.size() < static_cast<size_t>(prec))
        digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
      // The sign goes back before the zero padding: -5 with "%.3d" gives digits "5", then "005",
      // then "-005".
      text = neg ? "-" + digits : digits;
    }
    Pad(out, text, left, width);
  }
  return out;
}

}  // namespace nmb
