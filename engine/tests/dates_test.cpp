// Date texts of the reference time.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>

#include "dates.h"

namespace {

// The months are 1-based here; tm_isdst = -1 lets mktime decide daylight saving. mktime also
// normalizes an overflowing day, e.g. 29 February 2007 becomes 1 March.
time_t local(int year, int mon, int day, int hour = 0, int min = 0, int sec = 0)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// The year that the eight-digit form MMDDhhmm takes when it gives none.
int this_year()
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return tm.tm_year + 1900;
}

// The forms accepted: dd-Mon-yy[yy], mm/dd/yy[yy] and dd.mm.yy[yy], each with an optional
// ,hh:mm[:ss], and MMDDhhmm[[CC]YY], e.g. "0618143007" is 18 June 2007 14:30. The two-digit year
// 33 means 2033 and 70 means 1970.
TEST(Dates, AcceptedForms)
{
    struct Case {
        const char *text;
        time_t expected;
    } cases[] = {
        {"18-Jun-07", local(2007, 6, 18)},
        {"18-jun-2007,14:30:00", local(2007, 6, 18, 14, 30)},
        {"18-JUN-07,14:30:05", local(2007, 6, 18, 14, 30, 5)},
        {"1-Jan-1970,00:00:00", local(1970, 1, 1)},
        {"18-Jun-2007,14:30", local(2007, 6, 18, 14, 30)},
        {"06/18/07", local(2007, 6, 18)},
        {"06/18/2007,23:59:59", local(2007, 6, 18, 23, 59, 59)},
        {"18.06.07", local(2007, 6, 18)},
        {"18.06.1999,08:15:00", local(1999, 6, 18, 8, 15)},
        {"061814302007", local(2007, 6, 18, 14, 30)},
        {"0618143007", local(2007, 6, 18, 14, 30)},
        {"06181430", local(this_year(), 6, 18, 14, 30)},
        {"01.01.33", local(2033, 1, 1)},
        {"01.01.70", local(1970, 1, 1)},
        {"29.02.07", local(2007, 3, 1)},
    };
    for (const auto &c : cases) {
        // ok starts at -1, so a call that never sets it fails the check, and errno is preset so
        // that a success can be seen to leave it alone.
        int ok = -1;
        errno = ENOENT;
        // 29.02.07 is accepted and rolls over to 1 March, while 31.02.07 below is refused.
        time_t t = date(c.text, &ok);
        EXPECT_EQ(ok, 1) << c.text;
        EXPECT_EQ(t, c.expected) << c.text;
        EXPECT_EQ(errno, ENOENT) << c.text;
    }
}

TEST(Dates, RejectedTexts)
{
    const char *cases[] = {
        "31.02.07",           // beyond the 29th of February
        "01.01.40",           // 2040 is beyond the last year
        "01.01.69",
        "/etc/marker-Vol",    // a path, read as a date without a day
        "18-Xyz-07",          // no such month
        "32.01.07",
        "18.13.07",
        "18.06.07,24:00:00",
        "0618",               // too few digits
        "0618143020071",      // too many
        "",
        "yesterday",
    };
    for (const char *text : cases) {
        int ok = -1;
        // Each refused text must return 0, set ok to 0 and set errno to EINVAL.
        errno = 0;
        EXPECT_EQ(date(text, &ok), 0) << text;
        EXPECT_EQ(ok, 0) << text;
        EXPECT_EQ(errno, EINVAL) << text;
    }
    // A text longer than the work area is refused, not cut into a date.
    std::string longer = "18.06.07" + std::string(60, ' ');
    int ok = -1;
    EXPECT_EQ(date(longer.c_str(), &ok), 0);
    EXPECT_EQ(ok, 0);
}

TEST(Dates, EveryMonthNameInAnyCase)
{
    const char *names[] = {"jan", "FEB", "Mar", "apR", "may", "JUN",
                           "jul", "aug", "sep", "Oct", "nov", "dec"};
    for (int m = 0; m < 12; m++) {
        // e.g. "01-apR-2007" must give 1 April 2007.
        std::string text = "01-" + std::string(names[m]) + "-2007";
        int ok = 0;
        EXPECT_EQ(date(text.c_str(), &ok), local(2007, m + 1, 1)) << text;
        EXPECT_EQ(ok, 1) << text;
    }
}

} // namespace

#include "run_qel.h"

namespace {

// A reference that is neither a date nor an existing file gives E051 and status 2; a valid date,
// or an existing file's path, gives no date error.
TEST(DatesOfTheEngine, AReferenceThatIsNoDateIsReportedAndTakenAsZero)
{
    ScratchDir dir;
    write_file(dir.file("marker"), "");
    struct Case {
        std::string arg;
        std::string err;  // empty: no date error at all
    } cases[] = {
        {"31.02.07", "qel: [E051] date conversion error: \"31.02.07\"\n"},
        {"/etc/QCMarker-NoSuchVolume",
         "qel: [E051] date conversion error: \"/etc/QCMarker-NoSuchVolume\"\n"},
        {"18-Jun-07", ""},
        {dir.file("marker"), ""},
    };
    for (const auto &c : cases) {
        // -n takes the reference as its argument; the listing's own status below 2 is all that is
        // required when there is no date error.
        QelRun r = run_qel(dir, {"-t", "-n", c.arg}, {}, "qel", "");
        if (c.err.empty()) {
            EXPECT_EQ(r.err.find("[E051]"), std::string::npos) << c.arg;
            EXPECT_LT(r.status, 2) << c.arg << r.err;
        } else {
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.arg;
            EXPECT_EQ(r.status, 2) << c.arg;
        }
    }
}

} // namespace
