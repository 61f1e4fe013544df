// The trust-store update program.
#include "gorlan/GorlanFsmIf.h"

int main(int argc, char** argv) {
    return gorlan::RunGorlan(argc, argv);
}
