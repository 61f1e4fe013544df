#include "tolmutil/ImmediateTaskExecutor.h"

#include <exception>
#include <iostream>
#include <string>

#define TOLMUTIL_SOURCE_LOCATION ("Jorrin/JorrinKit/src/ImmediateTaskExecutor:" + std::to_string(__LINE__) + " ")

namespace tolmutil {

void ImmediateTaskExecutor::add(Task&& task) {
    try {
        task.run();
    } catch (const std::exception& e) {
        std::cerr << "[ERROR] " << TOLMUTIL_SOURCE_LOCATION << e.what() << std::endl;
    } catch (...) {
        std::cerr << "[ERROR] " << TOLMUTIL_SOURCE_LOCATION << "..." << std::endl;
    }
}

}  // namespace tolmutil
