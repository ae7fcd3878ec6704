#include "KelvoDaemon/daemon.h"

int main(int argc, char** argv) { return kelvo::Daemon::main(argc, argv); }
