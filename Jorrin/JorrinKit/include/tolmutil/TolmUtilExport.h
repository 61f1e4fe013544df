#ifndef TOLMUTIL_TOLMUTILEXPORT_H
#define TOLMUTIL_TOLMUTILEXPORT_H

// The library is built with hidden visibility; its public classes and
// functions opt in with this macro.
#define TOLMUTIL_EXPORT __attribute__((visibility("default")))

#endif
