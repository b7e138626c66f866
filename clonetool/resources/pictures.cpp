/*
 * Each accessor keeps its own function-local Cache, which registers its slot in one shared list
 * when it is first constructed. load() fills that slot from the Resources folder on the first
 * successful call and hands back the cached picture after that. A masked picture calls its mask
 * accessor, which caches the mask in its own slot, and draws the mask into the picture's mask once
 * per load. ForgetAll empties every registered slot, and Clone16x16rot maps a frame number onto
 * the 24 frame accessors.
 */
#include "pictures.h"

#include <array>
#include <string>
#include <vector>

#include "app.h"

namespace pictures {

namespace {

// Every accessor's private cache, so that tests can empty them all.
std::vector<fw::PicturePtr *> &caches() {
  // A function-local static, so the list already exists when any Cache registers in it, whatever
  // order the accessors are first called in.
  static std::vector<fw::PicturePtr *> all;
  return all;
}

struct Cache {
  fw::PicturePtr picture;
  // A Cache registers only when its accessor is first called, so ForgetAll reaches only pictures
  // that have been asked for at least once.
  Cache() { caches().push_back(&picture); }
};

// Any failure returns null and leaves the slot empty: no application, an empty folder name, or a
// file that does not open. The next call then tries again.
fw::PicturePtr load(Cache &cache, const char *fileName, fw::PicturePtr (*maskAccessor)() = nullptr) {
  if (cache.picture) return cache.picture;
  if (!fw::AppExists()) return nullptr;
  const std::string folder = fw::App().ResourcesFolder();
  if (folder.empty()) return nullptr;
  cache.picture = fw::Picture::Open(folder + "/" + fileName);
  // The mask is drawn at 0,0 only on the call that loads the picture, because a cached picture
  // returns at the top, so a mask is never drawn twice onto one picture.
  if (cache.picture && maskAccessor != nullptr) {
    // A picture whose mask file is missing stays as it is, fully opaque.
    if (fw::PicturePtr mask = maskAccessor()) cache.picture->Mask()->NewGraphics()->DrawPicture(*mask, 0, 0);
  }
  return cache.picture;
}

}  // namespace

// Each expansion defines an accessor with its own static Cache, so every picture has its own slot
// even though they all share load().
#define QEL_PICTURE(name, file)    \
  fw::PicturePtr name() {          \
    static Cache cache;            \
    return load(cache, file);      \
  }
#define QEL_MASKED_PICTURE(name, file, mask) \
  fw::PicturePtr name() {                    \
    static Cache cache;                      \
    return load(cache, file, mask);          \
  }

QEL_PICTURE(Add, "Add.tiff")
QEL_PICTURE(Remove, "Remove.tiff")
QEL_PICTURE(qelCLONEWatchIconMask, "qelCLONE Watch Icon Mask.png")
QEL_MASKED_PICTURE(qelCLONEWatchIconRed, "qelCLONE Watch Icon Red.png", qelCLONEWatchIconMask)
QEL_MASKED_PICTURE(qelCLONEWatchIconGreen, "qelCLONE Watch Icon Green.png", qelCLONEWatchIconMask)
QEL_MASKED_PICTURE(qelCLONEWatchIconYellow, "qelCLONE Watch Icon Yellow.png", qelCLONEWatchIconMask)
QEL_PICTURE(CLONE48mask, "CLONE48mask.png")
QEL_MASKED_PICTURE(CLONE48, "CLONE48.png", CLONE48mask)
QEL_PICTURE(CLONE48_Flipped_mask, "CLONE48_Flipped_mask.png")
QEL_MASKED_PICTURE(CLONE48_Flipped, "CLONE48_Flipped.png", CLONE48_Flipped_mask)
QEL_PICTURE(CLONE128mask, "CLONE128mask.png")
QEL_MASKED_PICTURE(CLONE128, "CLONE128.png", CLONE128mask)
QEL_PICTURE(Clone16x16rot0, "Clone16x16rot0.gif")
QEL_PICTURE(Clone16x16rot1, "Clone16x16rot1.gif")
QEL_PICTURE(Clone16x16rot2, "Clone16x16rot2.gif")
QEL_PICTURE(Clone16x16rot3, "Clone16x16rot3.gif")
QEL_PICTURE(Clone16x16rot4, "Clone16x16rot4.gif")
QEL_PICTURE(Clone16x16rot5, "Clone16x16rot5.gif")
QEL_PICTURE(Clone16x16rot6, "Clone16x16rot6.gif")
QEL_PICTURE(Clone16x16rot7, "Clone16x16rot7.gif")
QEL_PICTURE(Clone16x16rot8, "Clone16x16rot8.gif")
QEL_PICTURE(Clone16x16rot9, "Clone16x16rot9.gif")
QEL_PICTURE(Clone16x16rot10, "Clone16x16rot10.gif")
QEL_PICTURE(Clone16x16rot11, "Clone16x16rot11.gif")
QEL_PICTURE(Clone16x16rot12, "Clone16x16rot12.gif")
QEL_PICTURE(Clone16x16rot13, "Clone16x16rot13.gif")
QEL_PICTURE(Clone16x16rot14, "Clone16x16rot14.gif")
QEL_PICTURE(Clone16x16rot15, "Clone16x16rot15.gif")
QEL_PICTURE(Clone16x16rot16, "Clone16x16rot16.gif")
QEL_PICTURE(Clone16x16rot17, "Clone16x16rot17.gif")
QEL_PICTURE(Clone16x16rot18, "Clone16x16rot18.gif")
QEL_PICTURE(Clone16x16rot19, "Clone16x16rot19.gif")
QEL_PICTURE(Clone16x16rot20, "Clone16x16rot20.gif")
QEL_PICTURE(Clone16x16rot21, "Clone16x16rot21.gif")
QEL_PICTURE(Clone16x16rot22, "Clone16x16rot22.gif")
QEL_PICTURE(Clone16x16rot23, "Clone16x16rot23.gif")

#undef QEL_PICTURE
#undef QEL_MASKED_PICTURE

fw::PicturePtr Clone16x16rot(int k) {
  // The table holds the frame accessors, not pictures, so each frame still loads lazily through
  // its own cache.
  static constexpr std::array<fw::PicturePtr (*)(), 24> frames{
      Clone16x16rot0,  Clone16x16rot1,  Clone16x16rot2,  Clone16x16rot3,  Clone16x16rot4,  Clone16x16rot5,
      Clone16x16rot6,  Clone16x16rot7,  Clone16x16rot8,  Clone16x16rot9,  Clone16x16rot10, Clone16x16rot11,
      Clone16x16rot12, Clone16x16rot13, Clone16x16rot14, Clone16x16rot15, Clone16x16rot16, Clone16x16rot17,
      Clone16x16rot18, Clone16x16rot19, Clone16x16rot20, Clone16x16rot21, Clone16x16rot22, Clone16x16rot23};
  // An out-of-range k, for example -1 or 24, gives null rather than wrapping round, and a loop
  // over 0 to 23 reaches every frame.
  return k >= 0 && k < 24 ? frames[static_cast<size_t>(k)]() : nullptr;
}

// Each registered slot is reset to empty, so the next accessor call reloads its file and applies
// its mask again.
void ForgetAll() {
  for (fw::PicturePtr *p : caches()) p->reset();
}

}  // namespace pictures
