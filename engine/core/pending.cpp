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

// ---- devices: the archive device's operation table (devices)

static std::vector<const ad_device_set *> &device_sets()
{
    static std::vector<const ad_device_set *> sets;
    return sets;
}

void ad_register(const ad_device_set *set) { device_sets().push_back(set); }

int ad_setup(const char *name)
{
    ad_local();
    for (const ad_device_set *set : device_sets()) {
        if (name != nullptr && set->claims(name)) {
            set->install();
            return 1;
        }
    }
    return 0;
}
long (*mt_tell)(int) = nullptr;
int (*mt_seek)(int, long) = nullptr;

