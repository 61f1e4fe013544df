#ifndef LUMO_LOGGING_LUMOLOGGINGEXPORT_H
#define LUMO_LOGGING_LUMOLOGGINGEXPORT_H

// The facade is exported (and interposable) wherever it is compiled in, so
// that every deliverable of a process binds to one definition: the program's
// own where it carries one, else the connector library's.
#define LUMO_LOGGING_EXPORT __attribute__((visibility("default")))

#endif
