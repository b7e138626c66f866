// Automation: a script of steps that drives the program as a user would,
// for the headless demonstration and the benchmark. The setting
// QEL_AUTOMATION names the script; without it nothing here runs. Each line
// is one step (blank lines and lines starting with "#" are skipped):
//
//   wait-enabled CONTROL     until the control is shown and enabled
//   wait-text CONTROL TEXT   until a label, button or field shows TEXT
//   wait-nonempty CONTROL    until a label or field shows more than blanks
//   choose CONTROL ROW       selects the pop-up menu's row of that text
//   press CONTROL            pushes a button
//   set CONTROL on|off       a check box or radio button
//   type CONTROL TEXT        the text of a text field
//   wait-dialog              until a message dialog is open
//   wait-status-item         until the status item's window shows
//   click-status-item        clicks the status item's window (the stand-in
//                            for the status area where there is no tray)
//   answer action|cancel|alternate   presses that button of the open dialog
//   screenshot FILE          the program's windows as they are on screen, PNG
//   sleep MS
//   mark NAME                prints the time of this point
//   gap-start / gap-report   the longest time the event loop did not turn,
//                            and each stall of 50 ms or more with the
//                            processor time the loop's thread used in it
//                            and the monotonic clock's time (seconds) at
//                            its end
//   quit                     asks the program to quit
//
// A CONTROL is named as in the program, an element of a control array with
// its index (rbCloneMode(1)); the front window is searched first, then the
// program's other shown windows. Every step and mark is printed to standard
// error as "automation: SECONDS STEP", the text typed into a password field
// masked. A step that waits longer than QEL_AUTOMATION_TIMEOUT seconds
// (default 600) fails with a message that says what it waited for: the
// program then ends at once with exit status 3, after a screenshot
// "automation-failure.png" beside the script.
#pragma once
#include <string>

namespace fw {

// Starts the script named by the setting, if any; called by the application.
void StartAutomationFromSettings();

}  // namespace fw
