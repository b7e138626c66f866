// The qel engine: everything lives in the library; main only hands over.
#include "driver.h"

int main(int argc, char **argv) { qel_main(argc, argv); }
