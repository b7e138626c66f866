// Shell commands: "/bin/sh -c <command>" with standard error merged into the
// output, LC_ALL=C and the Mac command stand-ins first on PATH.
//   Mode 0: Execute waits for the end and delivers no event meanwhile.
//   Mode 1: asynchronous, no standard input.
//   Mode 2: asynchronous and interactive: Write reaches the command's standard
//           input, and character code 3 interrupts every process of the
//           command (the whole process group), as a terminal would.
// The command runs in a process group of its own. It has ended when its shell
// has exited and its output is drained (or no process of its group is left).
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "controls.h"

namespace fw {

class Shell : public Control {
 public:
  Shell();
  ~Shell() override;

  int Mode = 0;
  int TimeOut = 0;  // ms; -1 and 0 mean no limit

  void Execute(const std::string& command);
  void Execute(const std::string& command, const std::string& arguments);
  // Mode 0 with input: writes input to the command's standard input, closes
  // it and waits for the end (how a password reaches "sudo -S").
  void ExecuteFeeding(const std::string& command, const std::string& input);
  std::string ReadAll();      // output not yet read (and consumes it)
  std::string Result() const { return all_; }  // the whole output so far
  int ErrorCode() const { return exitCode_; }
  bool IsRunning() const { return running_; }
  void Poll();                 // takes output and notices the end without the event loop
  void Write(const std::string& text);
  void WriteLine(const std::string& text) { Write(text + "\n"); }
  void Close();                // ends the command
  int ProcessGroup() const { return pid_; }

  std::function<void()> DataAvailable;
  std::function<void()> Completed;

  // Folder of the command stand-ins put first on PATH.
  static std::string ToolsFolder();
  // Ends every running asynchronous command (used at quit).
  static void TerminateAll(bool hard);

 private:
  struct Impl;
  bool Start(const std::string& command, bool withInput);
  void WaitForEnd();
  void Drain();
  void CheckEnd();
  void Finish();
  // Stops watching the command, closes its pipes and forgets it.
  void Release();
  void SignalGroup(int sig);
  void EndPrivileged();
  std::unique_ptr<Impl> impl_;
  std::string all_, unread_;
  int exitCode_ = 0;
  bool running_ = false;
  int pid_ = -1;
  int outFd_ = -1, inFd_ = -1;
  bool eof_ = false, exited_ = false;
  bool privileged_ = false;  // the command goes through sudo
};

}  // namespace fw
