// The main window's class: its window settings, the table of its controls
// (place, text, font, colour, first state) and which handler answers which
// event.
#include "WMain.h"

#include <type_traits>

#include "App.h"
#include "MenuBar1.h"
#include "globals.h"
#include "pictures.h"

namespace {

// Rows hold function pointers rather than strings. These give the captions that are not named
// texts in the same form as globals::kStart and the like.
std::string Blank() { return " "; }
// The activity-dots label's text: three U+2022 bullets written as UTF-8 escapes.
std::string Dots() { return "\u2022\u2022\u2022"; }
std::string RefreshVolumesCaption() { return "Refresh Volumes"; }

// A row's font. SettleLook applies it only when family is set, so kNoFont leaves the framework's
// choice for progress bars, canvases and the placeless items.
struct Font {
  const char *family;  // nullptr: the control keeps the framework's font
  int size;            // pixels; 0 for the font's default size
  bool bold;
};
constexpr Font kNoFont{nullptr, 0, false};
constexpr Font kSystem{"System", 0, false};
constexpr Font kSystem11{"System", 11, false};
constexpr Font kSystem11Bold{"System", 11, true};
constexpr Font kSmallSystem{"SmallSystem", 0, false};
constexpr Font kMonaco11Bold{"Monaco", 11, true};

// What a control shows: a text (caption, label text or first pop-up row) or
// a backdrop picture.
struct Content {
  // The helpers below set at most text and help, or picture alone. A null text becomes an empty
  // caption through TextOf, a null picture leaves a canvas without a backdrop, and a null helpTag
  // sets no tag.
  std::string (*text)() = nullptr;
  fw::PicturePtr (*picture)() = nullptr;
  std::string (*helpTag)() = nullptr;
};
// Text, TextAndHelp and Picture let each table row state its content in one call; kNothing leaves
// all three pointers null.
Content Text(std::string (*f)()) { return Content{f, nullptr, nullptr}; }
Content TextAndHelp(std::string (*f)(), std::string (*help)()) { return Content{f, nullptr, help}; }
Content Picture(fw::PicturePtr (*f)()) { return Content{nullptr, f, nullptr}; }
const Content kNothing{};

// -1 lies outside 0x000000 to 0xFFFFFF, so it can mean "no colour" without taking the place of
// real black (0x000000). SettleLook skips SetTextColor for it.
constexpr int kBlack = -1;  // no colour of its own
// The StaticText Settle hands these numbers unchanged to SetTextAlign, so the numbers themselves
// are what the framework receives.
enum Align { kLeft = 0, kCentre = 1, kRight = 2 };
// Bit flags that may be combined. SettleLook reads kDisabled and kHidden, and the radio button and
// check box Settles read kOn. kNormal, 0, means enabled, visible and off.
enum State : unsigned { kNormal = 0, kDisabled = 1, kHidden = 2, kOn = 4 };

// Declared ahead because Maker's signature names ControlRow before its definition.
struct ControlRow;
using Maker = fw::Control *(*)(WMain &w, const ControlRow &row, fw::Control *parent);

// One entry of the window. make creates the control into the WMain member of the same name. in
// names the container, which MakeRows looks up by name among controls already made, so a
// container's row must come before its children's rows.
struct ControlRow {
  const char *name;
  Maker make;
  const char *in;  // the container; nullptr for the window itself
  // For timers, threads and shells these are 0 and never read.
  int left, top, width, height;
  Content content;
  Font font;
  int colour;  // 0xRRGGBB
  Align align;
  // A mix of State bits.
  unsigned state;
};

// Timers, the worker thread and the shells have no place; their settings.
struct TimerRow {
  const char *name;
  int mode;  // 0 off, 2 repeating
  // Passed unchanged to SetPeriod.
  int period;
};
// Settle finds a timer here by name. Only tmWatcherStatus starts repeating; every other timer
// starts with mode 0.
const TimerRow kTimers[] = {
    {"tmDots", 0, 20},
    {"tmStatusItem", 0, 250},
    {"tmStatusPercent", 0, 2000},
    {"tmWatcherStatus", 2, 600000},
    {"tmRedWarning", 0, 60000},
    {"tmGetWriteProgress", 0, 1000},
};

// Compares the row's name with every entry and does not stop at a match. A timer absent from
// kTimers keeps the framework's period and mode, and a name listed twice takes the later entry.
void Settle(fw::Timer &t, const ControlRow &row) {
  for (const TimerRow &s : kTimers) {
    if (std::string(s.name) != row.name) continue;
    t.SetPeriod(s.period);
    t.SetMode(s.mode);
  }
}
// Every Backup shell gets mode 2 and timeout -1, whatever its row says.
void Settle(Backup &sh, const ControlRow &) {
  sh.Mode = 2;
  sh.TimeOut = -1;
}
// The monitor thread's priority comes from here, not from its row.
void Settle(fw::Thread &th, const ControlRow &) { th.Priority = 1; }

// Calls the row's text function each time, so a named text is looked up in the localisations when
// the control is made. An absent function gives an empty string.
std::string TextOf(const ControlRow &row) { return row.content.text != nullptr ? row.content.text() : ""; }

// There is one Settle overload per control class, and Make picks one by overload resolution on C.
// A table class that matches none of them does not compile.
void Settle(fw::GroupBox &c, const ControlRow &row) { c.SetCaption(TextOf(row)); }
void Settle(fw::StaticText &c, const ControlRow &row) {
  c.SetText(TextOf(row));
  c.SetTextAlign(row.align);
}
// Both bars start empty on a scale of 0 to 100.
void Settle(fw::ProgressBar &c, const ControlRow &) {
  c.SetMaximum(100);
  c.SetValue(0);
}
// The row's text becomes the menu's only row and is selected, so puSource first shows
// kSelectSource's text and puClone shows kSelectTarget's.
void Settle(fw::PopupMenu &c, const ControlRow &row) {
  c.AddRow(TextOf(row));
  c.SetListIndex(0);
}
// kOn sets the first value. In the table only rbCloneMode[0], the full-volume row, carries kOn, so
// full clone is the starting mode.
void Settle(fw::RadioButton &c, const ControlRow &row) {
  c.SetCaption(TextOf(row));
  c.SetValue((row.state & kOn) != 0);
}
void Settle(fw::CheckBox &c, const ControlRow &row) {
  c.SetCaption(TextOf(row));
  c.SetValue((row.state & kOn) != 0);
}
// Every push button is made neither default nor cancel, whatever its row.
void Settle(fw::PushButton &c, const ControlRow &row) {
  c.SetCaption(TextOf(row));
  c.SetDefault(false);
  c.SetCancel(false);
}
// bbStatusBar is the only bevel button. It starts unpressed and accepts focus, unlike the
// canvases.
void Settle(fw::BevelButton &c, const ControlRow &row) {
  c.SetCaption(TextOf(row));
  c.SetValue(false);
  c.SetAcceptFocus(true);
}
// Only rows built with Picture set a backdrop; the picture function is called once, here.
void Settle(fw::Canvas &c, const ControlRow &row) {
  if (row.content.picture != nullptr) c.SetBackdrop(row.content.picture());
  c.SetAcceptFocus(false);
}

// Sets what every placed control shares, after its class's Settle. The colour is split into bytes:
// 0x416FC0 gives red 0x41, green 0x6F and blue 0xC0. In this table only bbStatusBar carries a help
// tag.
void SettleLook(fw::Control &c, const ControlRow &row) {
  if (row.content.helpTag != nullptr) c.SetHelpTag(row.content.helpTag());
  if (row.font.family != nullptr) c.SetFont(row.font.family, row.font.size, row.font.bold);
  if (row.colour != kBlack) c.SetTextColor(fw::RGB(row.colour >> 16, (row.colour >> 8) & 0xff, row.colour & 0xff));
  // kDisabled clears Enabled, and kHidden clears Visible; a row with kNormal is enabled and shown.
  c.SetEnabled((row.state & kDisabled) == 0);
  c.SetVisible((row.state & kHidden) == 0);
}

// Items that are never drawn. Make adds them by name only through AddItem and skips SettleLook for
// them.
template <class C>
constexpr bool kHasNoPlace = std::is_same_v<C, fw::Timer> || std::is_same_v<C, fw::Thread> || std::is_same_v<C, Backup>;

// Creates the control of one row into the window's member of its name.
template <class C, C *WMain::*Member>
fw::Control *Make(WMain &w, const ControlRow &row, fw::Control *parent) {
  // Member is a pointer to a WMain field, so each table row gets its own instantiation that writes
  // the new control straight into that field. Parents are found by name, not through these fields.
  C *c = nullptr;
  if constexpr (kHasNoPlace<C>) {
    c = w.AddItem<C>(row.name);
  } else {
    // parent is null for rows in the window itself; the coordinates are passed as the table gives
    // them.
    c = w.Add<C>(row.name, row.left, row.top, row.width, row.height, parent);
  }
  // The field is filled before Settle and SettleLook run, in that order.
  w.*Member = c;
  Settle(*c, row);
  if constexpr (!kHasNoPlace<C>) SettleLook(*c, row);
  return c;
}

// Both clone-mode radio buttons share the name rbCloneMode and differ by Index, which fills
// rbCloneMode[Index]. Index is a template argument, so each row's Maker is still a plain function
// pointer without captures.
template <int Index>
fw::Control *MakeCloneMode(WMain &w, const ControlRow &row, fw::Control *parent) {
  fw::RadioButton *c = w.AddMember<fw::RadioButton>(row.name, Index, row.left, row.top, row.width, row.height, parent);
  w.rbCloneMode[Index] = c;
  Settle(*c, row);
  SettleLook(*c, row);
  return c;
}

// Fills a row's first two fields from one token, the name as text and its maker, so the name and
// the member it fills cannot differ.
#define CONTROL(Class, member) #member, &Make<Class, &WMain::member>
// The same for a clone-mode button, with the shared name and the button's index.
#define CLONE_MODE(index) "rbCloneMode", &MakeCloneMode<index>

// Places are window coordinates, also inside the group boxes. The cloning
// group starts below the window's bottom edge, out of view.
const ControlRow kControls[] = {
    // name                                  in            left top  width height  content                            font            colour    align    state
    {CONTROL(fw::GroupBox, gbCloning),        nullptr,      19, 430, 576, 135, kNothing,                           kSystem,        kBlack,   kLeft,   kNormal},
    {CONTROL(fw::StaticText, stBytecount),    "gbCloning",  444, 537, 122, 17, Text(Blank),                        kSystem11Bold,  0x416FC0, kLeft,   kNormal},
    {CONTROL(fw::ProgressBar, pbTotalProgress), "gbCloning", 32, 511, 550, 20, kNothing,                           kNoFont,        kBlack,   kLeft,   kNormal},
    {CONTROL(fw::StaticText, StaticText13),   "gbCloning",  68, 537, 145, 17,  Text(globals::kDataEstimateTotal),  kSystem11,      kBlack,   kRight,  kNormal},
    {CONTROL(fw::StaticText, stByteTotal),    "gbCloning",  219, 537, 116, 17, Text(Blank),                        kSystem11Bold,  0x416FC0, kLeft,   kNormal},
    {CONTROL(fw::StaticText, StaticText12),   "gbCloning",  307, 537, 128, 17, Text(globals::kBytes),              kSystem11,      kBlack,   kRight,  kNormal},
    {CONTROL(fw::GroupBox, GroupBox1),        "gbCloning",  26, 438, 562, 67,  kNothing,                           kSystem,        kBlack,   kLeft,   kNormal},
    {CONTROL(fw::StaticText, stFilename),     "GroupBox1",  35, 449, 544, 20,  kNothing,                           kMonaco11Bold,  kBlack,   kLeft,   kNormal},
    {CONTROL(fw::ProgressBar, pbFileProgress), "GroupBox1", 45, 474, 521, 20,  kNothing,                           kNoFont,        kBlack,   kLeft,   kNormal},
    {CONTROL(fw::GroupBox, gbOptions),        nullptr,      20, 72, 576, 249,  kNothing,                           kSystem,        kBlack,   kLeft,   kNormal},
    {CONTROL(fw::GroupBox, GroupBox3),        "gbOptions",  320, 80, 267, 108, Text(globals::kDestVolume),         kSystem11,      kBlack,   kLeft,   kNormal},
    {CONTROL(fw::StaticText, stDestSize),     "GroupBox3",  447, 129, 116, 17, kNothing,                           kSystem11,      0x003E61, kLeft,   kNormal},
    {CONTROL(fw::StaticText, StaticText6),    "GroupBox3",  335, 129, 100, 17, Text(globals::kCapacity),           kSystem11,      kBlack,   kRight,  kNormal},
    {CONTROL(fw::StaticText, stDestUsed),     "GroupBox3",  447, 147, 116, 17, kNothing,                           kSystem11,      0x003E61, kLeft,   kNormal},
    {CONTROL(fw::StaticText, StaticText10),   "GroupBox3",  335, 165, 100, 17, Text(globals::kAvailable),          kSystem11,      kBlack,   kRight,  kNormal},
    {CONTROL(fw::StaticText, StaticText8),    "GroupBox3",  335, 147, 100, 17, Text(globals::kUsed),               kSystem11,      kBlack,   kRight,  kNormal},
    {CONTROL(fw::PopupMenu, puClone),         "GroupBox3",  335, 103, 237, 20, Text(globals::kSelectTarget),       kSystem11,      kBlack,   kLeft,   kDisabled},
    {CONTROL(fw::StaticText, stDestAvailable), "GroupBox3", 447, 165, 116, 17, kNothing,                           kSystem11,      0x003E61, kLeft,   kNormal},
    {CONTROL(fw::GroupBox, GroupBox2),        "gbOptions",  32, 80, 267, 108,  Text(globals::kSourceVolume),       kSystem11,      kBlack,   kLeft,   kNormal},
    {CONTROL(fw::StaticText, StaticText1),    "GroupBox2",  45, 129, 100, 17,  Text(globals::kCapacity),           kSystem11,      kBlack,   kRight,  kNormal},
    {CONTROL(fw::StaticText, stSourceSize),   "GroupBox2",  157, 129, 116, 17, kNothing,                           kSystem11,      0x003E61, kLeft,   kNormal},
    {CONTROL(fw::StaticText, StaticText3),    "GroupBox2",  45, 147, 100, 17,  Text(globals::kUsed),               kSystem11,      kBlack,   kRight,  kNormal},
    {CONTROL(fw::StaticText, stSourceUsed),   "GroupBox2",  157, 147, 116, 17, kNothing,                           kSystem11,      0x003E61, kLeft,   kNormal},
    {CONTROL(fw::StaticText, stSourceAvailable), "GroupBox2", 157, 165, 116, 17, kNothing,                         kSystem11,      0x003E61, kLeft,   kNormal},
    {CONTROL(fw::StaticText, StaticText5),    "GroupBox2",  45, 165, 100, 17,  Text(globals::kAvailable),          kSystem11,      kBlack,   kRight,  kNormal},
    {CONTROL(fw::PopupMenu, puSource),        "GroupBox2",  45, 103, 237, 20,  Text(globals::kSelectSource),       kSystem11,      kBlack,   kLeft,   kNormal},
    {CLONE_MODE(0),                           "gbOptions",  56, 243, 217, 20,  Text(globals::kFullVolume),         kSystem11,      kBlack,   kLeft,   kOn},
    {CLONE_MODE(1),                           "gbOptions",  56, 266, 217, 20,  Text(globals::kIncremental),        kSystem11,      kBlack,   kLeft,   kNormal},
    {CONTROL(fw::CheckBox, cbVerifyPerms),    "gbOptions",  56, 220, 217, 20,  Text(globals::kVerifySource),       kSystem11,      kBlack,   kLeft,   kNormal},
    {CONTROL(fw::PushButton, pbEditXpat),     "gbOptions",  294, 292, 81, 18,  Text(globals::kEdit),               kSystem11,      kBlack,   kLeft,   kDisabled},
    {CONTROL(fw::CheckBox, cbBootable),       "gbOptions",  335, 220, 237, 20, Text(globals::kMakeBootable),       kSystem11,      kBlack,   kLeft,   kDisabled},
    {CONTROL(fw::CheckBox, cbFormatDest),     "gbOptions",  335, 243, 237, 20, Text(globals::kFormatDestination),  kSystem11,      kBlack,   kLeft,   kDisabled},
    {CONTROL(fw::CheckBox, cbQELXPATFile),    "gbOptions",  68, 290, 217, 20,  Text(globals::kUseQELxpatFile),     kSystem11,      kBlack,   kLeft,   kNormal},
    {CONTROL(fw::PushButton, pbRefreshVolumes), "gbOptions", 56, 194, 132, 18, Text(RefreshVolumesCaption),        kSmallSystem,   kBlack,   kLeft,   kNormal},
    {CONTROL(fw::Canvas, Canvas1),            nullptr,      140, 12, 48, 48,   Picture(pictures::CLONE48),         kNoFont,        kBlack,   kLeft,   kNormal},
    {CONTROL(fw::Canvas, Canvas2),            nullptr,      429, 12, 48, 48,   Picture(pictures::CLONE48_Flipped), kNoFont,        kBlack,   kLeft,   kNormal},
    {CONTROL(fw::PushButton, pbClone),        nullptr,      255, 352, 101, 20, Text(globals::kStart),              kSystem,        kBlack,   kLeft,   kDisabled},
    {CONTROL(fw::StaticText, stStatus),       nullptr,      32, 325, 556, 20,  Text(globals::kReady),              kSystem,        0x005800, kCentre, kNormal},
    {CONTROL(fw::StaticText, stDots),         nullptr,      192, 26, 22, 20,   Text(Dots),                         kSystem,        kBlack,   kLeft,   kHidden},
    {CONTROL(fw::Timer, tmDots),              nullptr,      0, 0, 0, 0,        kNothing,                           kNoFont,        kBlack,   kLeft,   kNormal},
    {CONTROL(fw::StaticText, stVersion),      nullptr,      489, 5, 106, 20,   kNothing,                           kSystem11,      0x636363, kRight,  kNormal},
    {CONTROL(Backup, bSh),                    nullptr,      0, 0, 0, 0,        kNothing,                           kNoFont,        kBlack,   kLeft,   kNormal},
    {CONTROL(fw::Timer, tmStatusItem),        nullptr,      0, 0, 0, 0,        kNothing,                           kNoFont,        kBlack,   kLeft,   kNormal},
    {CONTROL(fw::Timer, tmStatusPercent),     nullptr,      0, 0, 0, 0,        kNothing,                           kNoFont,        kBlack,   kLeft,   kNormal},
    {CONTROL(fw::BevelButton, bbStatusBar),   nullptr,      19, 350, 109, 22,  TextAndHelp(globals::kWatcherButton, globals::kHTCloneWatch), kSystem11,      kBlack,   kLeft,   kNormal},
    {CONTROL(Backup, RepairSh),               nullptr,      0, 0, 0, 0,        kNothing,                           kNoFont,        kBlack,   kLeft,   kNormal},
    {CONTROL(fw::Timer, tmWatcherStatus),     nullptr,      0, 0, 0, 0,        kNothing,                           kNoFont,        kBlack,   kLeft,   kNormal},
    {CONTROL(fw::Timer, tmRedWarning),        nullptr,      0, 0, 0, 0,        kNothing,                           kNoFont,        kBlack,   kLeft,   kNormal},
    // Made by the second half of the window's construction.
    {CONTROL(fw::Timer, tmGetWriteProgress),  nullptr,      0, 0, 0, 0,        kNothing,                           kNoFont,        kBlack,   kLeft,   kNormal},
    {CONTROL(fw::Thread, thMonitorClone1),    nullptr,      0, 0, 0, 0,        kNothing,                           kNoFont,        kBlack,   kLeft,   kNormal},
};
// The index of the tmGetWriteProgress row in the 50-row table. Rows 0 to 47 go to _CreateControls0
// and the last two to _CreateControls1, so adding a row above this point requires raising this
// number.
constexpr size_t kFirstOfSecondHalf = 48;

#undef CONTROL
#undef CLONE_MODE

// Makes rows from from up to, but not including, to, in table order. Because each parent is looked
// up by name at that moment, a container must be made in an earlier row or an earlier call.
void MakeRows(WMain &w, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    const ControlRow &row = kControls[i];
    row.make(w, row, row.in != nullptr ? w.ControlNamed(row.in) : nullptr);
  }
}

}  // namespace

WMain::WMain() = default;

WMain::~WMain() = default;

// The table's places assume this fixed 616 by 386 size. gbCloning's top of 430 is below the bottom
// edge at 386, so that group is out of view by position, not by visibility.
void WMain::Layout() {
  SetMenuBar(&MenuBar1::Get());
  SetFrame(fw::FrameKind::Document);
  // Taken from the named texts, so the title follows the localisation.
  SetTitle(globals::kMainStartTitle());
  SetSize(616, 386);
  SetResizable(false);
  SetCloseBox(true);
  SetMinimizeBox(true);
  SetMaximizeBox(false);
  // The start-up decides whether the window shows.
  SetVisible(false);
}

// Both halves must run first: BindControlEvents and SetFocusOrder use the fields that the halves
// fill, and focus order needs every control in place.
void WMain::CreateControls() {
  _CreateControls0();
  _CreateControls1();
  BindControlEvents();
  SetFocusOrder();
}

void WMain::_CreateControls0() { MakeRows(*this, 0, kFirstOfSecondHalf); }

void WMain::_CreateControls1() { MakeRows(*this, kFirstOfSecondHalf, std::size(kControls)); }

// Each lambda captures this and forwards to the handler of the same name, so these events reach
// the window only while it exists.
void WMain::BindControlEvents() {
  puClone->Change = [this] { puClone_Change(); };
  puSource->Change = [this] { puSource_Change(); };
  puSource->Open = [this] { puSource_Open(); };
  // Each radio button passes itself to the handler, so one handler serves both modes.
  for (fw::RadioButton *member : rbCloneMode) member->Action = [this, member] { rbCloneMode_Action(*member); };
  pbEditXpat->Action = [this] { pbEditXpat_Action(); };
  cbFormatDest->Action = [this] { cbFormatDest_Action(); };
  cbQELXPATFile->Action = [this] { cbQELXPATFile_Action(); };
  pbRefreshVolumes->Action = [this] { pbRefreshVolumes_Action(); };
  pbClone->Action = [this] { pbClone_Action(); };
  tmDots->Action = [this] { tmDots_Action(); };
  bSh->Completed = [this] { bSh_Completed(); };
  tmStatusItem->Action = [this] { tmStatusItem_Action(); };
  tmStatusPercent->Action = [this] { tmStatusPercent_Action(); };
  bbStatusBar->Action = [this] { bbStatusBar_Action(); };
  RepairSh->DataAvailable = [this] { RepairSh_DataAvailable(); };
  RepairSh->Completed = [this] { RepairSh_Completed(); };
  tmWatcherStatus->Action = [this] { tmWatcherStatus_Action(); };
  tmRedWarning->Action = [this] { tmRedWarning_Action(); };
  tmGetWriteProgress->Action = [this] { tmGetWriteProgress_Action(); };
  // The thread's run event returns whatever the handler returns.
  thMonitorClone1->RunEvent = [this] { return thMonitorClone1_Run(); };
}

// Focus goes from pbClone to bbStatusBar, then the volume choices and options. Labels and canvases
// are left out.
void WMain::SetFocusOrder() {
  SetTabOrder({pbClone, bbStatusBar, puSource, puClone, pbRefreshVolumes, cbVerifyPerms, rbCloneMode[0],
               rbCloneMode[1], cbBootable, cbFormatDest, cbQELXPATFile, pbEditXpat});
}

// Indices 0 to 2 are the source's size, used and available, and 3 to 5 are the same for the
// destination.
std::array<fw::StaticText *, 6> WMain::SizeLabels() const {
  return {stSourceSize, stSourceUsed, stSourceAvailable, stDestSize, stDestUsed, stDestAvailable};
}

// main calls this before app.Run. Layout leaves the window hidden, so it does not appear until the
// start-up shows it.
void StartMainWindow() { fw::Win<WMain>(); }
