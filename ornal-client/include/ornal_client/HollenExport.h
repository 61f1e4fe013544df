#ifndef ORNAL_CLIENT_HOLLENEXPORT_H
#define ORNAL_CLIENT_HOLLENEXPORT_H

// libhollen is built with hidden visibility; its public classes and
// functions opt in with this macro.
#define HOLLEN_EXPORT __attribute__((visibility("default")))

#endif
