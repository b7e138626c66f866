// The engine pipe: one shell command line in which a create-side engine
// archives the source volume to its standard output and an extract-side
// engine, started in the target volume, recreates every file there and
// reports each one on a "VL:" line.
#pragma once

#include <cstdint>
#include <string>

namespace clonerun {

// The engine's buffer size and niceness for a clone priority (0 the most
// responsive system, 4 the fastest clone). A level outside 0..4, which only
// an edited preferences file holds, counts as the nearest level.
struct PriorityRow {
  std::string bufSize;
  std::string nice;
};
PriorityRow PriorityFor(int32_t level);

// The extract side's buffer size in kilobytes: four times the create side's.
std::string ExtractBufferSize(const std::string &bufSize);

// The exclusions and the pattern-file switch of the create side.
std::string OptionText(bool patternFile, bool incremental);

struct PipeCommand {
  std::string qelPath;    // shell path of the engines' folder
  std::string qel;        // engine file name
  std::string sourceVol;  // shell paths of the volumes
  std::string destVol;
  std::string bufSize;
  std::string nice;
  std::string options;    // OptionText
  bool incremental = false;
  // The marker whose time is the incremental reference (a plain path, quoted
  // here); empty for an incremental run promoted to a whole copy.
  std::string referenceMarker;
  // Where the create side's exit status is written (a plain path).
  std::string statusFile;
  // Where the create side's messages are written (a plain path): its
  // standard output is the archive, and its standard error kept apart never
  // breaks into a line of the extract side's output.
  std::string messagesFile;
};

// The command run on the engine shell.
std::string EngineCommand(const PipeCommand &c);
// Its copy for the debug log (never run).
std::string DebugCopy(const PipeCommand &c);

}  // namespace clonerun
