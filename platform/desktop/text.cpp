/*
 * Implements the framework's text helpers on UTF-8 std::string, using QString wherever a character
 * position, a letter case or a comparison matters, and plain byte searches for fields and
 * replacements. Len, Mid, Left, Right and InStr count code points through a UCS-4 conversion, so
 * one multi-byte character counts as one. Val, Str and Format convert numbers with a fixed point
 * and comma, whatever the locale.
 */
#include "text.h"

#include <QList>
#include <QString>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace fw {
namespace {
// The length is passed explicitly, so the whole byte range is converted, including any embedded
// NUL bytes.
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string S(const QString& q) { return q.toStdString(); }
}  // namespace

bool TextEquals(const std::string& a, const std::string& b) { return TextCompare(a, b) == 0; }

int TextCompare(const std::string& a, const std::string& b) {
  return QString::compare(Q(a), Q(b), Qt::CaseInsensitive);
}

// An empty separator yields the whole text as one field; otherwise "a,,b," split on "," gives "a",
// "", "b" and "", and an empty text gives one empty field.
std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string NthField(const std::string& s, const std::string& sep, int n) {
  if (n < 1) return "";
  std::vector<std::string> f = Split(s, sep);
  return n <= static_cast<int>(f.size()) ? f[n - 1] : "";
}

int CountFields(const std::string& s, const std::string& sep) {
  return static_cast<int>(Split(s, sep).size());
}

// A CR directly followed by LF is consumed as one line end, so "a\r\n\nb" becomes a, mark, mark,
// b.
std::string ReplaceLineEndings(const std::string& s, const std::string& mark) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += mark;
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (s[i] == '\n') {
      out += mark;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An empty `from` returns the text unchanged, because searching for it would match at the same
// place forever; matches are replaced left to right without overlap, so "aaa" with "aa" replaces
// once.
std::string ReplaceAll(const std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(from, start);
    if (p == std::string::npos) break;
    out += s.substr(start, p - start) + to;
    start = p + from.size();
  }
  return out + s.substr(start);
}

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

std::string LTrim(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}
std::string RTrim(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return s.substr(0, n);
}
std::string Trim(const std::string& s) { return LTrim(RTrim(s)); }

// Counts code points, not bytes: "é" is two UTF-8 bytes but has length 1.
int Len(const std::string& s) { return static_cast<int>(Q(s).toUcs4().size()); }

std::string Left(const std::string& s, int n) { return Mid(s, 1, n < 0 ? 0 : n); }

// For a text of length 5 and n = 2, Mid starts at character 4 and returns the last two characters.
std::string Right(const std::string& s, int n) {
  int len = Len(s);
  if (n <= 0) return "";
  if (n >= len) return s;
  return Mid(s, len - n + 1);
}

// A start below 1 is treated as 1; a negative count means up to the end, and a larger one is
// clamped to what is left.
std::string Mid(const std::string& s, int start1, int count) {
  QList<uint> u = Q(s).toUcs4();
  int start = start1 < 1 ? 0 : start1 - 1;
  if (start >= u.size()) return "";
  int n = count < 0 ? static_cast<int>(u.size()) - start : std::min<int>(count, static_cast<int>(u.size()) - start);
  QList<uint> part = u.mid(start, n);
  return S(QString::fromUcs4(reinterpret_cast<const char32_t*>(part.constData()), part.size()));
}

// indexOf counts UTF-16 units, so the prefix before the match is measured again with Len to give a
// 1-based character position.
int InStr(const std::string& s, const std::string& find) {
  int p = static_cast<int>(Q(s).indexOf(Q(find), 0, Qt::CaseInsensitive));
  return p < 0 ? 0 : Len(S(Q(s).left(p))) + 1;
}

bool Contains(const std::string& s, const std::string& find) { return Q(s).contains(Q(find), Qt::CaseInsensitive); }

std::string Lowercase(const std::string& s) { return S(Q(s).toLower()); }
std::string Uppercase(const std::string& s) { return S(Q(s).toUpper()); }

std::string Chr(int code) {
  char32_t c = static_cast<char32_t>(code);
  return S(QString::fromUcs4(&c, 1));
}

// Only spaces and tabs are skipped and there is no exponent: " -3.5kg" gives -3.5, "-.5" gives
// -0.5, and "." or "abc" gives 0.
double Val(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  bool digits = false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  }
  if (!digits) return 0;
  return std::strtod(s.substr(start, i - start).c_str(), nullptr);
}

std::string Str(int64_t v) { return std::to_string(v); }

// Whole values below 1e15 print without a point; others use seven significant digits, so 1/3 gives
// "0.3333333".
std::string Str(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.7g", v);
  return buf;
}

// Example with 1234.5 and "#,##0.00": minInt 1, minDec 2, maxDec 2, grouping on; printf gives
// "1234.50", so ip is "1234" and dp "50", and the result is "1,234.50".
std::string Format(double v, const std::string& mask) {
  size_t dot = mask.find('.');
  std::string intMask = mask.substr(0, dot);
  std::string decMask = dot == std::string::npos ? "" : mask.substr(dot + 1);
  bool group = intMask.find(',') != std::string::npos;
  int minInt = 0;
  for (char c : intMask) minInt += c == '0';
  int minDec = 0, maxDec = 0;
  for (char c : decMask) {
    if (c == '0') ++minDec, ++maxDec;
    if (c == '#') ++maxDec;
  }
  bool negative = v < 0;
  double a = std::fabs(v);
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", maxDec, a);
  std::string digits = buf;
  std::string ip = digits.substr(0, digits.find('.'));
  std::string dp = maxDec > 0 ? digits.substr(digits.find('.') + 1) : "";
  while (static_cast<int>(dp.size()) > minDec && !dp.empty() && dp.back() == '0') dp.pop_back();
  if (ip == "0" && minInt == 0 && dp.empty() && minDec == 0) ip = "0";
  while (static_cast<int>(ip.size()) < minInt) ip = "0" + ip;
  if (group) {
    std::string g;
    int n = 0;
    // Walks from the last digit, putting a comma before every third one except at the front.
    for (int i = static_cast<int>(ip.size()) - 1; i >= 0; --i) {
      g.insert(g.begin(), ip[i]);
      if (++n % 3 == 0 && i > 0) g.insert(g.begin(), ',');
    }
    ip = g;
  }
  std::string out = ip;
  if (!dp.empty()) out += "." + dp;
  // A value that rounds to only zeros loses its sign: -0.001 with "0.00" gives "0.00", not
  // "-0.00".
  bool zero = out.find_first_not_of("0.,") == std::string::npos;
  return (negative && !zero ? "-" : "") + out;
}

}  // namespace fw
