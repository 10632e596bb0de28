// The pfctl starter's program. The service carries it and starts it from memory; it is not meant
// to be started by hand.
#include "pftables/starter.h"

int main(int argc, char** argv) { return pftables::runStarter(argc, argv); }
