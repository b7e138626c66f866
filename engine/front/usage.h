// Usage report, and a text file copied to the log.
#pragma once

void usage(int form);
int print_file(const char *path);
