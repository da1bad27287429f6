/*
 * Passes the command line to corvaneMain and returns its result as exit status.
 */
#include "runtime/core/HostMain.h"

int main(int argc, char** argv) {
    return corvaneMain(argc, argv);
}
