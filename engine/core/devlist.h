// The archive names given with -f, taken in turn as volumes change.
#pragma once

void savedev(const char* name);
char* firstdev();
char* nextdev();

// Forgets every name (tests open many archives in one process).
void reset_devlist();
