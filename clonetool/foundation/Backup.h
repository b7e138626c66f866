// The shell class of the main window's engine and repair shells.
#pragma once

#include "shell.h"

class Backup : public fw::Shell {};
