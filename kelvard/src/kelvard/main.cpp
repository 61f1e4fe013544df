// The registration and pairing program.
#include "kelvard/KelvardFsmIf.h"

int main(int argc, char** argv) {
    return kelvard::RunKelvard(argc, argv);
}
