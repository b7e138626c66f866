// The estimate pass: how many blocks and kilobytes an archive of the
// selected entries would take.
#pragma once

struct finfo;

void estimate();
void efile(finfo *fip);
void do_estimate(finfo *fip);
void PrepareFile(finfo *fip);
void totals();

// Entries counted by the last estimate pass.
long estimated_files();
