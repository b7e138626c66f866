// Text functions of the framework. Texts are UTF-8; positions and lengths
// count characters, not bytes. Comparison ignores letter case.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fw {

inline const std::string EndOfLine = "\n";

bool TextEquals(const std::string& a, const std::string& b);  // ignores letter case
int TextCompare(const std::string& a, const std::string& b);   // <0, 0, >0, ignoring case

// Fields are 1-based; a field beyond the last is empty.
std::string NthField(const std::string& s, const std::string& sep, int n);
int CountFields(const std::string& s, const std::string& sep);
std::vector<std::string> Split(const std::string& s, const std::string& sep);

// CR, LF and CR LF each become one `mark`.
std::string ReplaceLineEndings(const std::string& s, const std::string& mark);
std::string ReplaceAll(const std::string& s, const std::string& from, const std::string& to);

std::string Trim(const std::string& s);   // blanks, tabs and line ends at both ends
std::string LTrim(const std::string& s);
std::string RTrim(const std::string& s);

int Len(const std::string& s);
std::string Left(const std::string& s, int n);
std::string Right(const std::string& s, int n);
std::string Mid(const std::string& s, int start1, int count = -1);  // start1 is 1-based
int InStr(const std::string& s, const std::string& find);            // 1-based, 0 when absent
bool Contains(const std::string& s, const std::string& find);        // ignores letter case
std::string Lowercase(const std::string& s);
std::string Uppercase(const std::string& s);
std::string Chr(int code);

// The leading number of a text: sign, digits, point; 0 when there is none.
double Val(const std::string& s);
std::string Str(double v);
std::string Str(int64_t v);
inline std::string Str(int v) { return Str(static_cast<int64_t>(v)); }

// Number masks: "#" optional digit, "0" required digit, "," anywhere in the
// integer part groups thousands, "." starts the decimals. Point and comma in
// every locale.
std::string Format(double v, const std::string& mask);

}  // namespace fw
