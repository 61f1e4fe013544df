#ifndef ORNAL_TESTHOST_TESTHOSTPTR_H
#define ORNAL_TESTHOST_TESTHOSTPTR_H

// Ownership of a C test host for C++ tests.

#include "ornal_testhost/TestHost.h"

#include <memory>

namespace ornal_testhost {

struct HostDeleter {
    void operator()(OrnalTestHost* host) const { ornal_testhost_destroy(host); }
};
using HostPtr = std::unique_ptr<OrnalTestHost, HostDeleter>;

inline HostPtr makeHost() {
    return HostPtr(ornal_testhost_create());
}

}  // namespace ornal_testhost

#endif
