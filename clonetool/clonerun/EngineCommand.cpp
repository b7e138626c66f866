#include "EngineCommand.h"

#include <algorithm>

#include "shellquote.h"
#include "text.h"

namespace clonerun {
namespace {

const PriorityRow kPriorities[] = {
    {"16k", "19"}, {"32k", "9"}, {"128k", "5"}, {"512k", "-5"}, {"1024k", "-18"},
};

// Left out of every clone: caches, volatile files and the indexes the
// target builds for itself.
const char *const kExclusions[] = {
    "./private/var/db/BootCache.playlist",  "./.fseventsd/*",   "./private/var/db/volinfo.database",
    "./System/Library/Extensions.kextcache", "./System/Library/Extensions.mkext", "./private/var/vm/*",
    "./private/tmp/*",                       "./var/log/*",      ".Spotlight-V100",
};

std::string Quoted(const std::string &s) { return "\"" + s + "\""; }

// " -camF " and the create side's selection: the reference marker of an
// incremental run, then the option text.
std::string CreateOptions(const PipeCommand &c) {
  if (c.incremental && !c.referenceMarker.empty())
    return " -camF -n " + platform::DoubleQuotedWord(c.referenceMarker) + " " + c.options;
  return " -camF " + c.options;
}

std::string Engine(const PipeCommand &c) { return c.qelPath + "/" + c.qel; }
std::string PatternFile(const PipeCommand &c) { return c.qelPath + "/qelxpat"; }
std::string StatusFile(const PipeCommand &c) {
  return c.statusFile.empty() ? "/dev/null" : platform::ShellWord(c.statusFile);
}
// Without a file of its own the create side's messages join the output.
std::string CreateSideMessages(const PipeCommand &c) {
  return c.messagesFile.empty() ? "" : " 2>" + platform::ShellWord(c.messagesFile);
}

}  // namespace

PriorityRow PriorityFor(int32_t level) {
  const int32_t last = static_cast<int32_t>(std::size(kPriorities)) - 1;
  return kPriorities[std::clamp(level, 0, last)];
}

std::string ExtractBufferSize(const std::string &bufSize) {
  return std::to_string(static_cast<int64_t>(fw::Val(bufSize)) * 4);
}

std::string OptionText(bool patternFile, bool incremental) {
  std::string text;
  for (const char *path : kExclusions) text += (text.empty() ? "" : " ") + std::string("-X ") + Quoted(path);
  if (patternFile) text = " -QX " + text;
  if (incremental) text += " -X " + Quoted("*/BootX");
  return text;
}

// The create side reads the pattern file named by QELXPAT; sudo would drop
// an exported variable, so it is set after sudo as well. The target is
// entered with "&&": an extract side must never unpack anywhere else. The
// create side's status and messages go to files, for the completion to judge
// the run and to name what it could not copy.
std::string EngineCommand(const PipeCommand &c) {
  return "export QELXPAT=" + PatternFile(c) + " ; cd " + c.sourceVol + " ;  if [ $? -eq 0 ]; then { sudo env QELXPAT=" +
         PatternFile(c) + " nice -n " + c.nice + " " + Engine(c) + CreateOptions(c) + " -b " + c.bufSize +
         " ." + CreateSideMessages(c) + " ; echo $? >" + StatusFile(c) + " ; } |  (cd " + c.destVol + " && sudo nice -n " +
         c.nice + " " + Engine(c) + " -xjvvvvvvvvvF -b " + ExtractBufferSize(c.bufSize) +
         "k -ua 2>&1 ); else echo Unable to cd into " + c.sourceVol + "; fi; exit";
}

std::string DebugCopy(const PipeCommand &c) {
  return std::string(c.incremental ? "bSh.Execute cd " : "cd ") + c.sourceVol + " ; " + Engine(c) + CreateOptions(c) +
         " -b " + c.bufSize + " . |  (cd " + c.destVol + " ; " + Engine(c) + " -xjvvvvvvvvvF -b " +
         ExtractBufferSize(c.bufSize) + "k -ua )";
}

}  // namespace clonerun
