/*
 * Renders a MultipleChoice as a single line of text, in which a field with a null pointer appears
 * as "invalid".
 */
#include "tolm/TolmResponse.h"

namespace tolm {

namespace {
std::string textOrInvalid(const std::shared_ptr<std::string>& text) { return text ? *text : "invalid"; }
}  // namespace

std::string TolmResponse::MultipleChoice::toString() const {
    return "MultipleChoice{hostAddress=" + textOrInvalid(hostAddress) + ", versions=" + textOrInvalid(versions) +
           ",description=" + textOrInvalid(description) + "}";
}

}  // namespace tolm
