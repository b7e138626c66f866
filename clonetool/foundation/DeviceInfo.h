// The measured sizes and device names of one volume.
#pragma once

#include <cstdint>
#include <string>

// Sizes are kilobytes (1024 bytes) and 64 bits wide: volumes of two
// terabytes and more are common, and a 32-bit count would wrap on them.
class DeviceInfo {
 public:
  int64_t Size = 0;       // capacity
  int64_t Used = 0;       // in use
  int64_t Available = 0;  // free
  std::string fsType;     // file-system description as the disk utility names it
  std::string bsdDevice;  // disk holding the volume, e.g. disk0
  std::string bsdSlice;   // the volume's slice, e.g. disk0s3
};
