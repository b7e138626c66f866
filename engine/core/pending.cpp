// Minimal stand-ins for modules not in the tree yet; see pending.h. Each
// section names its module and goes away when that module lands.
#include "pending.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "driver.h"
#include "options.h"
#include "messages.h"
