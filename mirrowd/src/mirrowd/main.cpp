// The DLC download program.
#include "mirrowd/Mirrowd.h"

int main(int argc, char** argv) {
    return mirrowd::ClientMain(argc, argv);
}
