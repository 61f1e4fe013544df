#ifndef ORNAL_DBDATA_DESCRIBEDRECORD_H
#define ORNAL_DBDATA_DESCRIBEDRECORD_H

// The description and the "spec" text (a JSON self-description) that services and
// resources both carry, with the same accessors.

#include <string>
#include <utility>

namespace Ornal {
namespace DBData {

class DescribedRecord {
public:
    const std::string& getDescription() const { return m_description; }
    void setDescription(const std::string& description) { m_description = description; }
    void setDescription(std::string&& description) { m_description = std::move(description); }
    void setDescription(const char* description) { m_description = description; }

    const std::string& getSpec() const { return m_spec; }
    void setSpec(const std::string& spec) { m_spec = spec; }
    void setSpec(std::string&& spec) { m_spec = std::move(spec); }
    void setSpec(const char* spec) { m_spec = spec; }

protected:
    std::string m_description;
    std::string m_spec;
};

}  // namespace DBData
}  // namespace Ornal

#endif
