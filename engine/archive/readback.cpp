// Read-back check of written volumes and speed reports.  Only devices of
// the device table are read back; until that check is built a volume is
// not read back.
#include "readback.h"

#include <cstdio>

#include "doublebuffer.h"
#include "driver.h"
#include "messages.h"
#include "options.h"

time_t io_start_time = 0;

void auto_scan(int, uint64_t, int) {}
void dauto_scan(long) {}

// Speed over a span of blocks since the archive was opened.
struct io_stat {
    uint64_t blk_count;
    long time;
    char time_str[20];
    long kb_per_sec;
};

static void calc_io_stats(io_stat *s)
{
    time_t now = time(nullptr);
    s->time = io_start_time > 0 && now > io_start_time ? long(now - io_start_time) : 0;
    snprintf(s->time_str, sizeof s->time_str, "%ld:%02ld:%02ld", s->time / 3600, s->time / 60 % 60,
             s->time % 60);
    s->kb_per_sec = s->time > 0 ? long(s->blk_count * 2 / uint64_t(s->time)) : 99999;
}

void speed_msg(uint64_t n, int v, int print)
{
    // Blocks that compression saved count as written: the rate is that of
    // the data taken in.
    static uint64_t eff_reported;
    uint64_t growth = einfo.eff_bwrites - eff_reported;
    eff_reported = einfo.eff_bwrites;
    io_stat s{};
    s.blk_count = n + growth;
    calc_io_stats(&s);
    if (!print)
        return;
    bool writing = qel_mode == 'c';
    const char *verb = writing ? "wrote" : "read";
    const char *note = writing && growth != 0 ? "(effective)" : "";
    unsigned long long blocks = s.blk_count, kb = s.blk_count * 2;
    if (flags.vflag > 2)
        qel_message(181, verb, blocks, kb, v, s.time_str, s.kb_per_sec, note);
    qel_message(182, verb, blocks, kb, v, s.time_str, s.kb_per_sec, note);
}

// What an I/O child counted joins the run's own record.
void update_einfo() { dbl_fold_counts(); }
