// The clone tool's named texts: every headline, explanation, caption and
// label of the `globals` module, each with its English default. A text is
// looked up under "globals.<name>" in the application's localisations each
// time it is asked for. A carriage return inside a text is a line break.
//
// The list is written once here; globals.h declares a function per entry and
// named_texts.cpp defines them, so a text cannot be declared and forgotten.
#pragma once

// Each X(name, english) entry yields a function globals::name() that returns the text localised
// under "globals.name", and a (full name, English default) pair in NamedTexts, in this order. The
// name becomes a C++ identifier, so it must be valid and unique, because two entries with one name
// would define the same function twice. Adjacent literals such as "...current" "\r" "Click..." are
// joined by the compiler into one text that holds a carriage return. Every line except the last
// ends in a backslash, so the whole list stays a single macro.
#define QEL_GLOBALS_NAMED_TEXTS(X) \
  X(kAvailable, "Available:") \
  X(kBlessComplete, "Operation Complete - Volume is now bootable") \
  X(kBlessFailureMsg, "qelCLONE was unable to make the destination volume bootable.") \
  X(kBlessMessage, "Making Destination Volume Bootable...") \
  X(kBlessTitle, "Standby - Making Volume Bootable") \
  X(kBytes, "Data Copied:") \
  X(kCancel, "Cancel") \
  X(kCancelExp, "Closing the window will abort the Clone operation in progress.  Any data copied will remain, but the result will not be bootable nor will all data from the source volume be available on the destination volume.") \
  X(kCancelMsg, "Abort Clone Operation?") \
  X(kCapacity, "Capacity:") \
  X(kCloneCanceled, "Clone Operation Canceled") \
  X(kCloneComplete, "Clone Operation Completed") \
  X(kCloneFailedExp, "The engines did not finish the copy, so the target volume is not a complete clone and this run was not recorded as the last clone.  The engines reported:") \
  X(kCloneFailedMsg, "Clone Operation Failed") \
  X(kCloneCurrent, "The qelCLONE status is current" "\r" "Click to open qelCLONE Main Window") \
  X(kCloneDanger, "It has been more that 5 days since your last Clone update. You should perform a new clone operation as soon as possible." "\r" "Click to open the main qelCLONE window.") \
  X(kCloneNeeded, "It has been more than 2 days since the last Clone operation." "\r" "\r" "Click to open the main qelCLONE window.") \
  X(kCloning, "Cloning Volume") \
  X(kClose, "Close") \
  X(kContinue, "Continue") \
  X(kDataEstimateTotal, "Estimated Total:") \
  X(kDestTooSmall, "Destination Volume Smaller Than Source") \
  X(kDestTooSmallExp1, "The selected source volume contains more data than the selected destination volume can hold.") \
  X(kDestTooSmallExp2, "The source volume has ") \
  X(kDestTooSmallExp3, "K of data while the destination volume has a total capacity of ") \
  X(kDestTooSmallExp4, "K.") \
  X(kDestTooSmallExp5, "Are you sure you want to use these volumes?") \
  X(kDestVolume, "Destination Target Volume") \
  X(kEdit, "Edit") \
  X(kExclude, "Excluded Files and Paths") \
  X(kFasterClone, "Faster Clone") \
  X(kFasterSystem, "Responsive System") \
  X(kFixPermsTitle, "Standby - Verifying Source Volume Permissions") \
  X(kFormat, "Format" "\r") \
  X(kFormatDestination, "Format Destination") \
  X(kFormatFailureExp, "qelCLONE was unable to format the selected destination volume.  The error returned by the system was:") \
  X(kFormatFailureMsg, "Unable to format the destination volume") \
  X(kFormatMessage, "Partitioning and formatting destination...") \
  X(kFormatTitle, "Standby - Formatting Volume") \
  X(kFormatWarnHeader, "Volume Format Warning") \
  X(kFormatWarningMsg, "If you format the selected destination volume, all existing data on the volume will be deleted.") \
  X(kFormatWarnMsg2, "If you select Cancel, the format of the destination volume will not occur but the clone operation will be performed with the other settings currently assigned.") \
  X(kFullVolume, "Full Volume Clone") \
  X(kHTCloneWatch, "Close the main window and place qelCLONE into CLONE Watch mode.") \
  X(kHTMinimizeToStatusBar, "Minimize Clone window progress to status bar") \
  X(kIncremental, "Incremental Update") \
  X(kIncrementalHeader, "qelCLONE Incremental Update In Progress") \
  X(kIncrementalMessage, "The Incremental Update can take a while as we are examining the selected source volume for new or changed files.  Please be patient.") \
  X(kMainStartTitle, "qelCLONE - Live Desktop Clone Tool") \
  X(kMakeBootable, "Make Destination Bootable") \
  X(kMDFormatWarningExp, "The qelCLONE operation selected will format the target volume.  All data on the targe volume will be erased." "\r" "\r" "Are you sure that you wish to continue?") \
  X(kMDFormatWarningMsg, "Formatting will delete all data") \
  X(kMDFormatWarningTitle, "Format Volume") \
  X(kMiniMonitor, "Status Bar") \
  X(kNo, "No") \
  X(kNoPreviousFullExp, "This clone operation will be promoted to a Full clone.") \
  X(kNoPreviousFullMsg, "Previous Full Not Done") \
  X(kOK, "OK") \
  X(kOpen, "Open") \
  X(kOpenMode, "Always start qelCLONE in CLONE Watch Mode") \
  X(kOwnerGroupFailureExp, "qelCLONE was not able to assign the same owner and group as the source volume.  The error returned from the system was:") \
  X(kOwnerGroupFailureMsg, "Unable to set the Owner / Group for the destination volume") \
  X(kOwnershipFailureExp, "qelCLONE was unable to turn on file ownership on the selected destination volume.  The error return from the system was:") \
  X(kOwnershipFailureMsg, "Unable to enable file ownership on the destination volume") \
  X(kPermsCompleted, "Permission verification completed") \
  X(kPrefsAmberNote, "This is the number of hours between clone operations that can cause system recovery to be more difficult.  If a clone does not occur between the Green and Amber settings, the loss of data could be more drastic.  It is important to at least perform an Incremental Update during this period between the Green and Amber values.  We recommend 168 hours (7 days) for a business desktop and 336 hours (14 days) for a home user.") \
  X(kPrefsAmberTitle, "Amber Reminder Value") \
  X(kPrefsGreenNote, "This is the minimum number of hours that can elapse before your potential data loss can cause excessive recovery work.  Set the value based on the frequency at which data changes or new data is added to your system drive.  We recommend 48 hours (2 days) for an average business desktop or 96 hours (4 days) for an average home user.") \
  X(kPrefsGreenTitle, "Green Reminder Value") \
  X(kPrefsHeader, "qelCLONE Preferences") \
  X(kPrefsNote, "Set the value (in hours) that apply to the CLONE Watch mode variables") \
  X(kPrefsRedTitle, "Hours between Red Level Warnings") \
  X(kPriorityLabel, "Priority:") \
  X(kPriorityLevel, "Select the priority that the qelCLONE operations will execute using.  A higher priority level will result in a faster clone operation at the expense of system productivity.  A lower priority level will allow the system to remain useful for productive work during the clone operation.") \
  X(kPriorityLevelTitle, "qelCLONE Priority Level") \
  X(kQuit, "Quit") \
  X(kReady, "Ready") \
  X(kRedWarningExp, "The time since your last clone operation has exceeded the Amber warning level.  We strongly urge you to execute a full clone as soon as possible." "\r" "\r" "Click Open to open the qelCLONE interface or Watch to remain in CLONE Watch mode.") \
  X(kRedWarningMsg, "Fresh clone operation recommended") \
  X(kSave, "Save") \
  X(kSelectSource, "Select the Source Volume") \
  X(kSelectTarget, "Select the Target Volume") \
  X(kSourceVolume, "Source Volume") \
  X(kSpotlightFailureExp, "qelCLONE was unable to disable Spotlight's data import process on the the selected destination volume. This is not a failure, but please be aware that the clone process will be slower than it could be because the Spotlight importer process is trying to import the metadata information for each file that is cloned.") \
  X(kSpotlightFailureMsg, "Unable to shut off Spotlight scanning") \
  X(kStart, "Start") \
  X(kStartupMode, "This setting determines how qelCLONE is displayed when it is started. In CLONE Watch mode, the main window is not displayed and the alert icon is displayed in the main screen's statusbar.") \
  X(kStartupModeTitle, "qelCLONE Default Startup Mode") \
  X(kStatusToolTip, "qelCLONE Progress Indicator - Click to return to normal window view") \
  X(kTargetNotFoundExp, "The previously selected destination target volume is not currently available.  Please reattach the drive or select a new destination target volume.") \
  X(kTargetNotFoundMsg, "The previously selected target destination drive was not found") \
  X(kUsed, "Used:") \
  X(kUseQELxpatFile, "Exclude unnecessary files") \
  X(kVerifySource, "Verify source permissions") \
  X(kVolPermsFailureExp, "qelCLONE was not able to set the proper permissions for the destination volume.  This can prevent the destination volume to be inaccessable after the clone completes. The error returned from the system was:") \
  X(kVolPermsFailureMsg, "Unable to set permissions on the destination volume") \
  X(kWatch, "Watch") \
  X(kWatcherButton, "CLONE Watch") \
  X(kWatcherExp, "We recommend that you allow qelCLONE to continue running in CLONE Watch mode.  This will allow qelCLONE to provide a visual cue about the status of your clone drive refresh state." "\r" "\r" "Click Quit to exit or Watch to go into Clone Watch mode.") \
  X(kWatcherMsg, "Are you sure you want to exit qelCLONE?") \
  X(kWrongOSXExp, "qelCLONE is not compatible with versions of Mac OS X prior to 10.3.9.") \
  X(kWrongOSXMsg, "Incompatible Mac OS X Version") \
  X(kxpatsaved, "QELXPAT File Saved") \
  X(kxpatsavedExp, "The QELXPAT file has been saved.") \
  X(kYes, "Yes")

