/*
 * Hands the arguments and the VEXLOR_VERSION macro to clientMain, whose result becomes the exit
 * status.
 */
#include "cmd/vexlortcp-vpn-client/client.h"

int main(int argc, char** argv) { return vx::client::clientMain(argc, argv, VEXLOR_VERSION); }
