/*
 * Hands the process arguments unchanged to launchMain, whose result becomes the exit status.
 */
#include "cmd/vexlortcp-vpn-launch/launch.h"

int main(int argc, char** argv) { return vx::launch::launchMain(argc, argv); }
