#include "EngineMessages.h"

#include <cstdio>
#include <unordered_set>

namespace clonerun {
namespace {

// "NAME: [T999] text": the engine's name, the type letter and the number.
struct Prefix {
  char type = 0;
  int number = 0;
  size_t textStart = 0;
};

bool ParsePrefix(std::string_view line, Prefix &p) {
  const size_t open = line.find(": [");
  if (open == std::string_view::npos || open == 0 || line.find(' ') < open) return false;
  const size_t t = open + 3;
  if (line.size() < t + 6 || line.compare(t + 4, 2, "] ") != 0) return false;
  p.type = line[t];
  p.number = 0;
  for (size_t i = t + 1; i < t + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    p.number = p.number * 10 + (line[i] - '0');
  }
  p.textStart = t + 6;
  return true;
}

// A line that begins something of its own: a message, a per-file or a
// progress line. It never continues the name of the message before it.
bool BeginsALine(std::string_view line) {
  Prefix p;
  return IsPerFileOrProgress(line) || ParsePrefix(line, p);
}

// The engines put every name of a message between double quotes: an odd
// count leaves a name open. (A name with quotes of its own can fool this;
// such a message then stays as its first line showed it.)
bool QuotesOpen(std::string_view text) {
  size_t quotes = 0;
  for (char c : text) quotes += c == '"';
  return quotes % 2 != 0;
}

// A name is at most a few thousand bytes; what goes on longer is no name.
constexpr size_t kLongestContinuation = 16384;

// Information that a file changed while it was read: shrunk, grew, or
// modified, so that its copy mixes old and new contents.
bool ChangedWhileRead(int number) { return number == 19 || number == 20 || number == 128; }

// The entry a message names: "\"NAME\": what happened", or, for a path too
// long to be walked, the path in quotes within the text. A name whose
// closing quote never came is taken as far as it went.
std::string EntryOf(std::string_view text, int number) {
  if (!text.empty() && text[0] == '"') {
    size_t end = text.rfind("\": ");
    if (end == std::string_view::npos || end == 0) end = text.rfind('"');
    if (end == 0) end = text.size();
    return std::string(text.substr(1, end - 1));
  }
  if (number == 14 || number == 37) {
    const size_t first = text.find('"'), last = text.rfind('"');
    if (first != std::string_view::npos && last > first) return std::string(text.substr(first + 1, last - first - 1));
  }
  return "";
}

std::string_view TextOf(const EngineMessage &m) { return std::string_view(m.text).substr(7); }

}  // namespace

void EngineMessages::TakeOutput(const std::string &piece) {
  partial_ += piece;
  const std::string_view all(partial_);
  size_t start = 0;
  for (size_t end; (end = all.find('\n', start)) != std::string_view::npos; start = end + 1)
    TakeLine(all.substr(start, end - start), nullptr);
  partial_.erase(0, start);
}

std::string EngineMessages::TakeText(const std::string &text) {
  if (!partial_.empty()) TakeLine(partial_, nullptr);
  partial_.clear();
  EndOfStream(nullptr);
  std::string rest;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    TakeLine(std::string_view(text).substr(start, end - start), &rest);
    start = end + 1;
  }
  EndOfStream(&rest);
  return rest;
}

void EngineMessages::TakeLine(std::string_view line, std::string *rest) {
  // Lines end with a line feed, and a carriage return before it is a
  // line end too; inside a name a carriage return is the name's.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (open_) {
    if (!BeginsALine(line)) {
      continuation_.emplace_back(line);
      continuationBytes_ += line.size() + 1;
      // The lines held before this one left the name open: it closes with
      // the first line of an odd count.
      if (!QuotesOpen(line)) {
        if (continuationBytes_ > kLongestContinuation) GiveUpContinuation(rest);
        return;
      }
      EngineMessage &m = all_.back();
      for (const std::string &more : continuation_) m.text.append("\n").append(more);
      m.entry = EntryOf(TextOf(m), m.number);
      open_ = false;
      continuation_.clear();
      continuationBytes_ = 0;
      return;
    }
    GiveUpContinuation(rest);
  }
  // Per-file and progress lines are most of the output.
  if (line.empty() || IsPerFileOrProgress(line)) return;
  Prefix p;
  const bool kept = ParsePrefix(line, p) &&
                    (p.type == 'E' || p.type == 'W' || (p.type == 'I' && ChangedWhileRead(p.number)));
  if (!kept) {
    if (rest != nullptr) rest->append(line).append("\n");
    return;
  }
  const std::string_view text = line.substr(p.textStart);
  all_.push_back({std::string(line.substr(p.textStart - 7)), EntryOf(text, p.number), p.number, p.type == 'E'});
  open_ = QuotesOpen(text);
}

void EngineMessages::EndOfStream(std::string *rest) {
  if (open_) GiveUpContinuation(rest);
}

// The lines held for an open name were not its end after all: lines of
// their own, and none of them a message.
void EngineMessages::GiveUpContinuation(std::string *rest) {
  open_ = false;
  for (const std::string &line : continuation_)
    if (rest != nullptr && !line.empty()) rest->append(line).append("\n");
  continuation_.clear();
  continuationBytes_ = 0;
}

std::vector<const EngineMessage *> EngineMessages::Entries() const {
  std::vector<const EngineMessage *> out;
  std::unordered_set<std::string> seen;
  for (const EngineMessage &m : all_)
    if (!m.entry.empty() && seen.insert(m.entry).second) out.push_back(&m);
  return out;
}

std::vector<const EngineMessage *> EngineMessages::Others() const {
  std::vector<const EngineMessage *> out;
  std::unordered_set<std::string> seen;
  for (const EngineMessage &m : all_)
    if (m.entry.empty() && seen.insert(m.text).second) out.push_back(&m);
  return out;
}

std::vector<const EngineMessage *> EngineMessages::ErrorsFirst() const {
  std::vector<const EngineMessage *> out;
  std::unordered_set<std::string> seen;
  for (bool errors : {true, false})
    for (const EngineMessage &m : all_)
      if (m.error == errors && seen.insert(m.text).second) out.push_back(&m);
  return out;
}

bool IsPerFileOrProgress(std::string_view line) { return line.substr(0, 3) == "VL:" || line.substr(0, 2) == "P:"; }

std::string OneLine(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", u);
      out += octal;
    }
  }
  return out;
}

}  // namespace clonerun
