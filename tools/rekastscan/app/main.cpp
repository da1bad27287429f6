/*
 * Passes the command line to runRekastscan and returns its result as the exit status.
 */
#include "tools/rekastscan/Rekastscan.h"

int main(int argc, char** argv) {
    return rekast::runRekastscan(argc, argv);
}
