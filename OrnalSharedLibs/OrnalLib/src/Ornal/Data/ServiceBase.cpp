/*
 * Defines the attribute names of a service and a getAllPorts that returns a list with the single
 * port from getPort.
 */
#include "Ornal/Data/ServiceBase.h"

namespace Ornal {
namespace Data {

const std::string ServiceBase::KEY_PORT = "port";
const std::string ServiceBase::KEY_VERSIONS = "versions";
const std::string ServiceBase::KEY_SERVICE_CATEGORIES = "serviceCategories";
const std::string ServiceBase::KEY_PRIVILEGES = "privileges";
const std::string ServiceBase::KEY_DESCRIPTION = "description";

std::vector<int> ServiceBase::getAllPorts() const {
    return {getPort()};
}

}  // namespace Data
}  // namespace Ornal
