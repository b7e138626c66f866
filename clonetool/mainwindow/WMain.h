// The main window: the choice of source and target volume with their sizes,
// the clone mode and options, the Start button, and (during a clone) the
// progress bars. It also owns the timers, the worker thread and the shells
// of the clone run and of watch mode, and the status item. There is one
// instance, reached through fw::Win<WMain>(); building it runs the tool's
// start-up (Event_Open).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Backup.h"
#include "DeviceInfo.h"
#include "MyCocoaStatusItemMBS.h"
#include "controls.h"
#include "folderitem.h"
#include "menus.h"
#include "statusitem.h"
#include "thread.h"
#include "timer.h"
#include "window.h"

class WMain : public fw::Window {
 public:
  WMain();
  ~WMain() override;

  // ---- properties -------------------------------------------------------
  bool Canceled = false;
  DeviceInfo sourceDInfo;
  DeviceInfo destDInfo;
  // Shell paths (one shell word each) of the chosen volumes' root folders.
  std::string SourceVol;
  std::string destVol;
  std::unique_ptr<MyCocoaStatusItemMBS> e;
  std::vector<fw::NSImagePtr> N;
  int32_t lCnt = 0;
  std::string mBuffer;
  std::vector<std::string> runData;
  // Kilobytes the target has grown by since the start of the run.
  uint64_t RollingBytes = 0;

  // ---- controls, in creation order ----------------------------------------
  fw::GroupBox *gbCloning = nullptr;
  fw::StaticText *stBytecount = nullptr;
  fw::ProgressBar *pbTotalProgress = nullptr;
  fw::StaticText *StaticText13 = nullptr;
  fw::StaticText *stByteTotal = nullptr;
  fw::StaticText *StaticText12 = nullptr;
  fw::GroupBox *GroupBox1 = nullptr;
  fw::StaticText *stFilename = nullptr;
  fw::ProgressBar *pbFileProgress = nullptr;
  fw::GroupBox *gbOptions = nullptr;
  fw::GroupBox *GroupBox3 = nullptr;
  fw::StaticText *stDestSize = nullptr;
  fw::StaticText *StaticText6 = nullptr;
  fw::StaticText *stDestUsed = nullptr;
  fw::StaticText *StaticText10 = nullptr;
  fw::StaticText *StaticText8 = nullptr;
  fw::PopupMenu *puClone = nullptr;
  fw::StaticText *stDestAvailable = nullptr;
  fw::GroupBox *GroupBox2 = nullptr;
  fw::StaticText *StaticText1 = nullptr;
  fw::StaticText *stSourceSize = nullptr;
  fw::StaticText *StaticText3 = nullptr;
  fw::StaticText *stSourceUsed = nullptr;
  fw::StaticText *stSourceAvailable = nullptr;
  fw::StaticText *StaticText5 = nullptr;
  fw::PopupMenu *puSource = nullptr;
  // Element 0 the full clone, element 1 the incremental update.
  std::array<fw::RadioButton *, 2> rbCloneMode{};
  fw::CheckBox *cbVerifyPerms = nullptr;
  fw::PushButton *pbEditXpat = nullptr;
  fw::CheckBox *cbBootable = nullptr;
  fw::CheckBox *cbFormatDest = nullptr;
  fw::CheckBox *cbQELXPATFile = nullptr;
  fw::PushButton *pbRefreshVolumes = nullptr;
  fw::Canvas *Canvas1 = nullptr;
  fw::Canvas *Canvas2 = nullptr;
  fw::PushButton *pbClone = nullptr;
  fw::StaticText *stStatus = nullptr;
  fw::StaticText *stDots = nullptr;
  fw::Timer *tmDots = nullptr;
  fw::StaticText *stVersion = nullptr;
  Backup *bSh = nullptr;
  fw::Timer *tmStatusItem = nullptr;
  fw::Timer *tmStatusPercent = nullptr;
  fw::BevelButton *bbStatusBar = nullptr;
  Backup *RepairSh = nullptr;
  fw::Timer *tmWatcherStatus = nullptr;
  fw::Timer *tmRedWarning = nullptr;
  fw::Timer *tmGetWriteProgress = nullptr;
  fw::Thread *thMonitorClone1 = nullptr;

  // ---- source and target selection ---------------------------------------
  void puClone_Change();
  void puSource_Change();
  void puSource_Open();
  void rbCloneMode_Action(fw::RadioButton &me);
  void pbEditXpat_Action();
  void cbFormatDest_Action();
  void cbQELXPATFile_Action();
  void pbRefreshVolumes_Action();
  void pbClone_Action();

  // ---- the clone run's and watch mode's handlers --------------------------
  void tmDots_Action();
  void bSh_Completed();
  void tmStatusItem_Action();
  void tmStatusPercent_Action();
  void bbStatusBar_Action();
  void RepairSh_DataAvailable();
  void RepairSh_Completed();
  void tmWatcherStatus_Action();
  void tmRedWarning_Action();
  void tmGetWriteProgress_Action();
  fw::Task thMonitorClone1_Run();
  bool FormatDestination(const std::string &device);
  std::string KB(const std::string &count);
  void MakeBootable(const std::string &volume);
  bool CheckBootable(const std::string &volume);

  // ---- the clone run --------------------------------------------------------
  // Start and Cancel behind pbClone.
  void StartClone();
  void CancelClone();
  // Stops the running clone (engines, paused services, its marker) before
  // the tool quits.
  void CancelCloneBeforeQuitting();
  // Verifies and repairs the source volume's permissions when the user asked
  // for it; returns when the repair has ended.
  void RepairSourcePermissions();
  // Notes what the target holds before the engines of a full clone start,
  // and starts measuring what they add to it.
  void StartWriteProgress();

  // ---- frame, menus and closing ------------------------------------------
  fw::MenuItem *EditMenu();
  fw::MenuItem *EditPaste();
  fw::MenuItem *EditCopy();
  fw::MenuItem *FileMenu();
  fw::MenuItem *FileQuit();
  fw::MenuItem *FilePrefrences();
  fw::MenuItem *EditAboutQELClone();
  fw::MenuItem *UntitledMenu1();
  void AddMenuHandlers(WMain &window);
  void Event_Activate() override;
  bool Event_CancelClose(bool appQuitting) override;
  void Event_Close() override;
  void Event_EnableMenuItems() override;
  void Event_Open() override;
  bool _EditAboutQELClone_Action();
  bool _FilePrefrences_Action();

  // ---- start-up, layouts, volumes -------------------------------------------
  bool CheckOSVersion();
  void CloningWindow();
  void OptionWindow();
  DeviceInfo GetDeviceInfo(const std::string &path);
  void UpdateVolumeInfo();

  // The six size labels, source then target.
  std::array<fw::StaticText *, 6> SizeLabels() const;

 protected:
  void Layout() override;
  void CreateControls() override;
  void BindMenuHandlers() override { AddMenuHandlers(*this); }

 private:
  void _CreateControls0();
  void _CreateControls1();
  void BindControlEvents();
  void SetFocusOrder();

  // Shared by the two pop-up handlers.
  void EnterPopupHandler(fw::PopupMenu &popup);
  void LeavePopupHandler();
  // The mounted volume whose name is the pop-up's row text, or a null item
  // after the pop-up was put back to its prompt row because none is.
  fw::FolderItem ChosenVolume(fw::PopupMenu &popup);
  // Whether the volume chosen in the pop-up still is the one at shellPath;
  // when not, the pop-up goes back to its prompt row.
  bool StillChosen(fw::PopupMenu &popup, const std::string &shellPath);
  void RebuildTargetList(fw::Shell &sh);
  void ShowSizes(const DeviceInfo &info, fw::StaticText &size, fw::StaticText &used, fw::StaticText &available);
  bool TargetKeptDespiteSize();
  void SelectPromptRow(fw::PopupMenu &popup, void (WMain::*handler)());

  bool listingVolumes_ = false;

  friend struct WMainLayout;
};

// The size display rule of the volume labels: G above 1048576 KB, M above
// 1024 KB, else K.
std::string SizeText(int64_t kilobytes);

// The protocol that keeps a volume out of both volume lists: disk images,
// optical drives and network volumes.
bool IsUnlistedProtocol(const std::string &protocol);

// The command that asks for a volume's protocol.
std::string ProtocolCommand(const fw::FolderItem &volume);
// The protocol line of "diskutil info" output, as the listing reads it.
std::string ProtocolOf(const std::string &diskutilOutput);
