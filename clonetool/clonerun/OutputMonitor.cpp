// The worker thread of a run: it follows the extract side's output on bSh
// and shows the file in hand, its progress and, in an incremental update,
// the data moved so far. It samples: of each read only the newest lines are
// parsed, with a pause after each, so the display never holds the engines
// back.
#include <cstdint>
#include <string>

#include "CloneRun.h"
#include "WMain.h"
#include "globals.h"
#include "text.h"
#include "thread.h"

namespace {

using clonerun::LeadingNumber;

using clonerun::Print;

constexpr int kNameLength = 82;

// Field n (from 1) of a per-file line; the last field asked for runs to the
// next "|" or the end of the line.
std::string Field(const std::string &line, int n) {
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    start = line.find('|', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  const size_t end = line.find('|', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A link's line holds a NUL and the link's target after the name.
std::string Shown(std::string name) {
  const size_t nul = name.find('\0');
  if (nul != std::string::npos) name.replace(nul, 1, " -> ");
  return name;
}

// The engine's end: its information messages and its summary, under the
// name it was started as.
bool EndOfOutputSeen(const std::string &buffer) {
  const std::string engine = globals::QEL;
  for (const std::string &text : {engine + ": [I", engine + ": [A", engine + ": [Q",
                                   "**** " + engine + ": execution summary ****"})
    if (buffer.find(text) != std::string::npos) return true;
  return false;
}

// The first line parsed: the newest three, or in a pass that found the
// start or the end of the output the newest twenty-six.
int FirstParsed(int mtop, bool procAll) {
  if (mtop > 2 && !procAll) return mtop - 2;
  if (procAll) return mtop > 25 ? mtop - 25 : 0;
  return 0;
}

std::string Read() { return fw::ReplaceLineEndings(clonerun::ReadEngineOutput(), fw::EndOfLine); }

void ShowFile(WMain &w, const std::string &line) {
  w.pbFileProgress->SetValue(0);
  w.pbFileProgress->Refresh();
  w.stFilename->SetText(globals::UTruncString(Shown(Field(line, 6)), kNameLength));
  w.stFilename->Refresh();
  if (!w.rbCloneMode[1]->Value()) return;
  const std::string bytes = std::to_string(LeadingNumber(Field(line, 2)) * 1024);
  Print(w.KB(bytes));
  w.stBytecount->SetText(w.KB(bytes));
  w.stBytecount->Refresh();
}

void ShowFileProgress(WMain &w, const std::string &line) {
  const std::string after = fw::NthField(line, ":", 2);
  const int32_t p = static_cast<int32_t>(LeadingNumber(after));
  if (p > 5) w.pbFileProgress->SetValue(p);
}

void ShowBytesRead(WMain &w, const std::string &line) {
  std::string inside;
  const size_t open = line.find('(');
  if (open != std::string::npos) {
    const size_t end = line.find_first_of("()", open + 1);
    inside = line.substr(open + 1, end == std::string::npos ? std::string::npos : end - open - 1);
  }
  w.stBytecount->SetText(w.KB(std::to_string(LeadingNumber(inside) * 1024)));
  w.stBytecount->Refresh();
}

void ApplyLine(WMain &w, const std::string &line) {
  if (line.rfind("VL:", 0) == 0)
    ShowFile(w, line);
  else if (line.rfind("P:", 0) == 0)
    ShowFileProgress(w, line);
  else if (line.size() >= 4 && line.compare(line.size() - 4, 4, "read") == 0)
    ShowBytesRead(w, line);
}

// The complete lines of the buffer go to runData; the partial last line
// stays in mBuffer for the next read.
void SplitLines(WMain &w) {
  w.mBuffer = fw::ReplaceLineEndings(w.mBuffer, fw::EndOfLine);
  w.runData = fw::Split(w.mBuffer, fw::EndOfLine);
  w.mBuffer = w.runData.back();
  w.runData.pop_back();
}

}  // namespace

fw::Task WMain::thMonitorClone1_Run() {
  const clonerun::Run &run = clonerun::CurrentRun();
  do {
    if (globals::MiniWindow) {
      // The window stands hidden behind the status item: keep the pipe
      // drained, show nothing.
      clonerun::ReadEngineOutput();
      co_await fw::Sleep(250);
    } else {
      mBuffer += Read();
      if (mBuffer.empty()) {
        co_await fw::Sleep(250);
      } else {
        if (mBuffer.find("archive ID =") != std::string::npos) {
          co_await fw::Sleep(25);
          mBuffer += Read();
          Print("ProcAll set");
          Print(mBuffer);
          globals::ProcAll = true;
        } else if (EndOfOutputSeen(mBuffer)) {
          mBuffer += Read() + fw::EndOfLine;
          Print("Received Volume Completion - process all lines");
          Print(mBuffer);
          globals::ProcAll = true;
        }
        SplitLines(*this);
        const int mtop = static_cast<int>(runData.size()) - 1;
        const int y = FirstParsed(mtop, globals::ProcAll);
        Print("y = " + std::to_string(y) + ", mtop = " + std::to_string(mtop));
        globals::ProcAll = false;
        const uint64_t generation = run.generation;
        for (int i = y; i <= mtop; ++i) {
          // The completion has written its texts: a late line must not
          // stand over them.
          if (run.generation != generation) break;
          ApplyLine(*this, runData[static_cast<size_t>(i)]);
          co_await fw::Sleep(200);
        }
      }
    }
    globals::ProcAll = false;
    co_await fw::Yield();
  } while (bSh->IsRunning());
}
