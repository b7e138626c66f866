#include "EngineMessages.h"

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

// Information that a file changed while it was read: shrunk, grew, or
// modified, so that its copy mixes old and new contents.
bool ChangedWhileRead(int number) { return number == 19 || number == 20 || number == 128; }

// The entry a message names: "\"NAME\": what happened", or, for a path too
// long to be walked, the path in quotes within the text.
std::string EntryOf(const std::string &text, int number) {
  if (!text.empty() && text[0] == '"') {
    size_t end = text.rfind("\": ");
    if (end == std::string::npos || end == 0) end = text.rfind('"');
    return end > 0 ? text.substr(1, end - 1) : "";
  }
  if (number == 14 || number == 37) {
    const size_t first = text.find('"'), last = text.rfind('"');
    if (first != std::string::npos && last > first) return text.substr(first + 1, last - first - 1);
  }
  return "";
}

}  // namespace

void EngineMessages::TakeOutput(const std::string &piece) {
  partial_ += piece;
  const std::string_view all(partial_);
  size_t start = 0;
  for (size_t end; (end = all.find_first_of("\r\n", start)) != std::string_view::npos; start = end + 1)
    TakeLine(all.substr(start, end - start));
  partial_.erase(0, start);
}

std::string EngineMessages::TakeText(const std::string &text) {
  TakeLine(partial_);
  partial_.clear();
  std::string rest;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (!line.empty() && !TakeLine(line)) rest.append(line).append("\n");
    start = end + 1;
  }
  return rest;
}

bool EngineMessages::TakeLine(std::string_view line) {
  // Per-file and progress lines are most of the output.
  if (line.empty() || line.substr(0, 3) == "VL:" || line.substr(0, 2) == "P:") return false;
  Prefix p;
  if (!ParsePrefix(line, p)) return false;
  const bool error = p.type == 'E';
  if (!error && p.type != 'W' && !(p.type == 'I' && ChangedWhileRead(p.number))) return false;
  all_.push_back({std::string(line.substr(p.textStart - 7)), EntryOf(std::string(line.substr(p.textStart)), p.number),
                  error});
  return true;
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

}  // namespace clonerun
