// Settings of the Linux platform layer. They live in the environment so that
// the tool, its shells and the command stand-ins all see the same values.
#pragma once
#include <string>

namespace platform {

// Names of the settings.
inline constexpr const char* kDirectoryVolumes = "QEL_DIRECTORY_VOLUMES";  // folder whose subfolders are volumes
inline constexpr const char* kMountInfo = "QEL_MOUNTINFO";                 // mountinfo-format file read instead of /proc
inline constexpr const char* kStateFolder = "QEL_MACTOOLS_STATE";          // state of the command stand-ins
inline constexpr const char* kToolsBin = "QEL_MACTOOLS_BIN";               // folder of the command stand-ins
inline constexpr const char* kDarwinRelease = "QEL_DARWIN_RELEASE";        // what "uname -r" answers
inline constexpr const char* kDarwinProcessor = "QEL_DARWIN_PROCESSOR";    // what "uname -p" answers
inline constexpr const char* kSystemSudo = "QEL_SYSTEM_SUDO";              // the system's sudo program
inline constexpr const char* kSudoSocket = "QEL_SUDO_SOCKET";              // private channel to the tool
inline constexpr const char* kSudoPasswordHash = "QEL_SUDO_PASSWORD_SHA256";  // tests: the password to check against
inline constexpr const char* kSudoAsUser = "QEL_SUDO_AS_USER";             // tests: act as for a caller who is not root
inline constexpr const char* kSystemRoot = "QEL_SYSTEM_ROOT";              // folder that stands for "/" in the tool's system files
inline constexpr const char* kAutomation = "QEL_AUTOMATION";               // script of steps that drives the program (demonstration, benchmark)
inline constexpr const char* kFakeTapes = "QEL_FAKE_TAPES";                // folder of fake tape drives instead of real ones
inline constexpr const char* kDiskByUuid = "QEL_DISK_BY_UUID";             // folder read instead of /dev/disk/by-uuid, for tests

inline constexpr const char* kDefaultDarwinRelease = "10.8.0";
inline constexpr const char* kDefaultDarwinProcessor = "i386";

// The value of a setting, or def when it is unset or empty.
std::string Setting(const char* name, const std::string& def = "");
void SetSetting(const char* name, const std::string& value);  // empty value unsets

// Folder where the stand-ins keep what they were told (created on demand).
std::string StateFolder();

// Where a system file of the tool lives: the absolute path itself ("/etc/lastclone",
// "/tmp/QCMarker-Backup"), or the same path below the folder that the setting
// QEL_SYSTEM_ROOT names, so that tests and demonstrations never write to the
// machine's own /etc and /tmp.
std::string SystemPath(const std::string& absolutePath);

// A setting changed for one scope (tests, demonstrations) and put back as it
// was at the scope's end.
class ScopedSetting {
 public:
  ScopedSetting(const char* name, const std::string& value);
  ~ScopedSetting();
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace platform
