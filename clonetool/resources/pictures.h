// The tool's pictures, one accessor each, named after the picture. An
// accessor loads its file from the application's Resources folder on first
// use and hands out the same picture for the rest of the run; a file that
// does not load gives no picture and is looked for again next time. The
// watch icons and the CLONE icons get their mask from a mask picture when
// they load.
#pragma once

#include "picture.h"

namespace pictures {

fw::PicturePtr Add();
fw::PicturePtr Remove();

// The 24 frames of the status item's turning icon.
fw::PicturePtr Clone16x16rot0();
fw::PicturePtr Clone16x16rot1();
fw::PicturePtr Clone16x16rot2();
fw::PicturePtr Clone16x16rot3();
fw::PicturePtr Clone16x16rot4();
fw::PicturePtr Clone16x16rot5();
fw::PicturePtr Clone16x16rot6();
fw::PicturePtr Clone16x16rot7();
fw::PicturePtr Clone16x16rot8();
fw::PicturePtr Clone16x16rot9();
fw::PicturePtr Clone16x16rot10();
fw::PicturePtr Clone16x16rot11();
fw::PicturePtr Clone16x16rot12();
fw::PicturePtr Clone16x16rot13();
fw::PicturePtr Clone16x16rot14();
fw::PicturePtr Clone16x16rot15();
fw::PicturePtr Clone16x16rot16();
fw::PicturePtr Clone16x16rot17();
fw::PicturePtr Clone16x16rot18();
fw::PicturePtr Clone16x16rot19();
fw::PicturePtr Clone16x16rot20();
fw::PicturePtr Clone16x16rot21();
fw::PicturePtr Clone16x16rot22();
fw::PicturePtr Clone16x16rot23();
// Frame k (0 to 23) of the same pictures, for loops.
fw::PicturePtr Clone16x16rot(int k);

fw::PicturePtr qelCLONEWatchIconRed();
fw::PicturePtr qelCLONEWatchIconGreen();
fw::PicturePtr qelCLONEWatchIconYellow();
fw::PicturePtr qelCLONEWatchIconMask();

fw::PicturePtr CLONE48();
fw::PicturePtr CLONE48mask();
fw::PicturePtr CLONE48_Flipped();
fw::PicturePtr CLONE48_Flipped_mask();
fw::PicturePtr CLONE128();
fw::PicturePtr CLONE128mask();

// Forgets every loaded picture (tests).
void ForgetAll();

}  // namespace pictures
