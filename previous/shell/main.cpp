// yonu-previous: the earlier build of the desktop program.
#include "previous/shell/main_win.h"

int main(int argc, char** argv) { return yonu::previous::previous_main(argc, argv); }
