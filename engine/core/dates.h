// Date texts of the -n reference time, turned into seconds since 1970.
#pragma once
#include <ctime>

extern const char *mtable[12];
extern const int month_size[12];

// Parses a date in one of the accepted forms (day-month name-year,
// day.month.year, month/day/year, or the digit forms MMDDhhmm[[CC]YY]).
// On success *ok is 1 and the local time is returned; otherwise *ok is 0,
// errno is EINVAL and the result is 0.
time_t date(const char *text, int *ok);

// Whether a broken-down time lies in the range the engine accepts.
int time_sane(const struct tm *tm);
