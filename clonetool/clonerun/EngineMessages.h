// What the engines of a run said about it: their numbered warnings and
// errors, and their notes that a file changed while it was read. The
// completion tells from them which entries did not reach the target whole,
// and why a failed run failed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace clonerun {

struct EngineMessage {
  // The message as the engine printed it, without the engine's name in front
  // ("[W013] \"./a\": can't stat: ..."). A name that holds a line break keeps
  // it here.
  std::string text;
  // The entry it is about; empty for a message about the run as a whole.
  std::string entry;
  int number = 0;
  bool error = false;  // type E
};

class EngineMessages {
 public:
  // A piece of the pipe's output as it arrives: its complete lines are
  // looked at, the rest waits for the next piece.
  void TakeOutput(const std::string &piece);
  // A whole text (the create side's messages), after the last piece of the
  // output; returns its lines that are none of the messages kept.
  std::string TakeText(const std::string &text);

  const std::vector<EngineMessage> &All() const { return all_; }
  // The entries not copied whole, each once, in the order first told.
  std::vector<const EngineMessage *> Entries() const;
  // The messages about no entry in particular.
  std::vector<const EngineMessage *> Others() const;
  // The errors first, then the rest, each text once.
  std::vector<const EngineMessage *> ErrorsFirst() const;

 private:
  // A line of the output or of the text. Lines that are none of the messages
  // kept go to rest, when there is one.
  void TakeLine(std::string_view line, std::string *rest);
  // The end of one stream: a message still waiting for the end of its name
  // stays as it was first read.
  void EndOfStream(std::string *rest);
  void GiveUpContinuation(std::string *rest);

  std::string partial_;
  std::vector<EngineMessage> all_;
  // The engines print a name as it is, line breaks and all: the last message
  // kept may go on in the lines that follow, up to the one that closes its
  // quotes. Those lines wait here until then.
  bool open_ = false;
  std::vector<std::string> continuation_;
  size_t continuationBytes_ = 0;
};

// A per-file ("VL:") or progress ("P:") line of the extract side.
bool IsPerFileOrProgress(std::string_view line);

// A message on one line, for a dialog or the log: line breaks and the other
// control characters of a name are written as escapes ("\n", "\t", "\033").
std::string OneLine(const std::string &text);

}  // namespace clonerun
