// yonu: the desktop program.
#include "desktop/shell/main_win.h"

int main(int argc, char** argv) { return yonu::yonu_main(argc, argv); }
