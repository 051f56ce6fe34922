// velmora-desktop: the desktop companion's entry.
#include "desktop/shell/startup.h"

int main(int argc, char** argv) { velmora::main::main(argc, argv); }
