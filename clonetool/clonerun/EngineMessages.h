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
  // ("[W013] \"./a\": can't stat: ...").
  std::string text;
  // The entry it is about; empty for a message about the run as a whole.
  std::string entry;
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
  // False for a line that is none of the messages kept.
  bool TakeLine(std::string_view line);
  std::string partial_;
  std::vector<EngineMessage> all_;
};

}  // namespace clonerun
