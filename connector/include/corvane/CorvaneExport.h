#ifndef CORVANE_CORVANEEXPORT_H
#define CORVANE_CORVANEEXPORT_H

// The connector's public interface is the only part of libcorvane besides
// the logging facade that is exported.
#define CORVANE_EXPORT __attribute__((visibility("default")))

#endif
