#ifndef TOLM_JORRINEXPORT_H
#define TOLM_JORRINEXPORT_H

// The library is built with hidden visibility; its public classes and
// functions opt in with this macro.
#define JORRIN_EXPORT __attribute__((visibility("default")))

#endif
