// The token service program.

#include "sarvind/Program.h"

int main(int argc, char** argv) {
    return sarvind::RunProgram(argc, argv);
}
