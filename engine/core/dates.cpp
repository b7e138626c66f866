// Date parsing for the reference time of a date selection.
#include "dates.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <regex.h>

const char *mtable[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const int month_size[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The first month whose name and the given text agree over the length of
// the shorter one, so "j" is January and "ju" June.
static int month_index(const char *name)
{
    size_t n = strlen(name);
    for (int i = 0; i < 12; i++) {
        size_t m = strlen(mtable[i]);
        if (strncasecmp(name, mtable[i], n < m ? n : m) == 0)
            return i;
    }
    return -1;
}

int time_sane(const struct tm *tm)
{
    if (tm->tm_sec < 0 || tm->tm_sec > 59) return 0;
    if (tm->tm_min < 0 || tm->tm_min > 59) return 0;
    if (tm->tm_hour < 0 || tm->tm_hour > 23) return 0;
    if (tm->tm_mon < 0 || tm->tm_mon > 11) return 0;
    // February always allows the 29th; mktime settles the rest.
    int last = tm->tm_mon == 1 ? 29 : month_size[tm->tm_mon];
    if (tm->tm_mday < 1 || tm->tm_mday > last) return 0;
    if (tm->tm_year < 1 || tm->tm_year > 133) return 0;
    return 1;
}

static int matches(const char *pattern, const char *text)
{
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0)
        return 0;
    int hit = regexec(&re, text, 0, nullptr, 0) == 0;
    regfree(&re);
    return hit;
}

// Day-month name-year, with the month looked up by name.
static void scan_named_month(char *work, struct tm *tm)
{
    char mon[4] = "";
    if (strlen(work) == 9)
        strcat(work, ",00:00:00");
    if (work[9] == ',') {
        sscanf(work, "%2d-%3s-%2d,%2d:%2d:%2d", &tm->tm_mday, mon, &tm->tm_year,
               &tm->tm_hour, &tm->tm_min, &tm->tm_sec);
    } else {
        int year = tm->tm_year + 1900;
        sscanf(work, "%2d-%3s-%4d,%2d:%2d:%2d", &tm->tm_mday, mon, &year,
               &tm->tm_hour, &tm->tm_min, &tm->tm_sec);
        tm->tm_year = year - 1900;
    }
    tm->tm_mon = month_index(mon);
}

// The numeric forms day.month.year and month/day/year.
static void scan_numeric(char *work, struct tm *tm, char sep, bool month_first)
{
    char fmt2[40], fmt4[40];
    snprintf(fmt2, sizeof fmt2, "%%2d%c%%2d%c%%2d,%%2d:%%2d:%%2d", sep, sep);
    snprintf(fmt4, sizeof fmt4, "%%2d%c%%2d%c%%4d,%%2d:%%2d:%%2d", sep, sep);
    int *first = month_first ? &tm->tm_mon : &tm->tm_mday;
    int *second = month_first ? &tm->tm_mday : &tm->tm_mon;
    if (strlen(work) == 8)
        strcat(work, ",00:00:00");
    if (work[8] == ',') {
        sscanf(work, fmt2, first, second, &tm->tm_year, &tm->tm_hour, &tm->tm_min,
               &tm->tm_sec);
    } else {
        int year = tm->tm_year + 1900;
        sscanf(work, fmt4, first, second, &year, &tm->tm_hour, &tm->tm_min, &tm->tm_sec);
        tm->tm_year = year - 1900;
    }
    tm->tm_mon -= 1;
}

// MMDDhhmm followed by a four-digit, a two-digit or no year.
static void scan_digits(const char *work, struct tm *tm)
{
    if (matches("^[01][0-9][0-3][0-9][0-2][0-9][0-5][0-9][1-2][09][0-9][0-9]$", work)) {
        int year = 0;
        sscanf(work, "%2d%2d%2d%2d%4d", &tm->tm_mon, &tm->tm_mday, &tm->tm_hour,
               &tm->tm_min, &year);
        tm->tm_year = year - 1900;
    } else if (matches("^[01][0-9][0-3][0-9][0-2][0-9][0-5][0-9][0-9][0-9]$", work)) {
        sscanf(work, "%2d%2d%2d%2d%2d", &tm->tm_mon, &tm->tm_mday, &tm->tm_hour,
               &tm->tm_min, &tm->tm_year);
    } else if (matches("^[01][0-9][0-3][0-9][0-2][0-9][0-5][0-9]$", work)) {
        sscanf(work, "%2d%2d%2d%2d", &tm->tm_mon, &tm->tm_mday, &tm->tm_hour, &tm->tm_min);
    }
    tm->tm_mon -= 1;
}

time_t date(const char *text, int *ok)
{
    int saved_errno = errno;
    char work[64 + 16]; // room for the appended time of day
    *ok = 0;
    // A text that does not fit the work area is no date at all, rather than
    // a cut-off one that might read as some other date.
    if (text == nullptr || strlen(text) > 63) {
        errno = EINVAL;
        return 0;
    }
    strcpy(work, text);

    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    int this_year = tm.tm_year;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = this_year;
    tm.tm_isdst = -1;

    if (strchr(work, '-'))
        scan_named_month(work, &tm);
    else if (strchr(work, '.'))
        scan_numeric(work, &tm, '.', false);
    else if (strchr(work, '/'))
        scan_numeric(work, &tm, '/', true);
    else
        scan_digits(work, &tm);

    if (tm.tm_year < 70)
        tm.tm_year += 100;
    if (!time_sane(&tm)) {
        errno = EINVAL;
        return 0;
    }
    *ok = 1;
    errno = saved_errno;
    return mktime(&tm);
}
