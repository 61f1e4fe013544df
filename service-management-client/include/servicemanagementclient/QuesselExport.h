#ifndef SERVICEMANAGEMENTCLIENT_QUESSELEXPORT_H
#define SERVICEMANAGEMENTCLIENT_QUESSELEXPORT_H

// libquessel is built with hidden visibility; its public classes opt in with
// this macro.
#define QUESSEL_EXPORT __attribute__((visibility("default")))

#endif
