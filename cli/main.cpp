// orvikctl: the command-line client of the tvxbus service.
#include "Cli.h"

int main(int argc, char** argv) {
    return orvik::cli::OrvikctlMain(argc, argv);
}
