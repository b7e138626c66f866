// Usage report and small report helpers.
#pragma once

struct finfo;

void usage(int form);
void vout_msize();
int print_file(const char *path);
int lock_check(finfo *fip, int unused, int report);
