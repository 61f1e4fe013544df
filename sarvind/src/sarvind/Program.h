#ifndef SARVIND_PROGRAM_H
#define SARVIND_PROGRAM_H

namespace sarvind {

// The program from its command line to its exit status: options, logging,
// the root object's start and its stop. Kept apart from main so that a test
// harness can run the very same program beside a stand-in of its platform
// peers.
int RunProgram(int argc, char** argv);

}  // namespace sarvind

#endif
