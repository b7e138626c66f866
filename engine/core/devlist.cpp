// The archive names given with -f, kept in order for the volume changes.
#include "devlist.h"

#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "options.h"

static char** devlist = nullptr;
static int devcount = 0;
static int devcur = -1;

void savedev(const char* name)
{
    // The list grows by one slot per name. If strdup fails, a block realloc did move is still
    // kept, and neither the count nor info.devices changes.
    char** grown = static_cast<char**>(realloc(devlist, sizeof(char*) * size_t(devcount + 1)));
    char* copy = strdup(name);
    if (grown == nullptr || copy == nullptr) {
        qel_message(35, unsigned(strlen(name) + 1));
        free(copy);
        if (grown != nullptr)
            devlist = grown;
        return;
    }
    devlist = grown;
    devlist[devcount++] = copy;
    info.devices++;
}

char* firstdev()
{
    if (devcount == 0)
        return nullptr;
    devcur = 0;
    return devlist[0];
}

char* nextdev()
{
    if (devcount == 0)
        return nullptr;
    // After the null that ends the list, the next call starts over at the first name. With names a
    // and b: firstdev gives a, then nextdev gives b, null, a. Without a firstdev call, devcur
    // starts at -1, so the first name comes first.
    if (devcur >= devcount) {
        devcur = 0;
        return devlist[0];
    }
    devcur++;
    return devcur < devcount ? devlist[devcur] : nullptr;
}

void reset_devlist()
{
    for (int i = 0; i < devcount; i++)
        free(devlist[i]);
    free(devlist);
    devlist = nullptr;
    devcount = 0;
    devcur = -1;
}
