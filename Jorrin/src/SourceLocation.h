#ifndef TOLM_SOURCELOCATION_H
#define TOLM_SOURCELOCATION_H

// Texts that report a fault begin with where they were written: the file's
// path below the project without extension, ":", the line and one blank.

#include <string>

#define TOLM_LOCATION(file) (std::string(file ":") + std::to_string(__LINE__) + " ")

#endif
