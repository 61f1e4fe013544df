#ifndef TOLMUTIL_POCOJSONDOCUMENT_H
#define TOLMUTIL_POCOJSONDOCUMENT_H

#include <Poco/Dynamic/Var.h>

#include "tolmutil/JsonDocument.h"
#include "tolmutil/TolmUtilExport.h"

namespace tolmutil {

// JsonDocument over a Poco value: the root is an object when it holds a
// shared Poco object, an array when it holds a shared Poco array.
class TOLMUTIL_EXPORT PocoJsonDocument : public JsonDocument {
public:
    PocoJsonDocument();
    explicit PocoJsonDocument(const Poco::Dynamic::Var& root);

    bool isArray() const override;
    bool isObject() const override;
    std::shared_ptr<JsonArray> getArray() const override;
    std::shared_ptr<JsonObject> getObject() const override;
    void setArray(std::shared_ptr<JsonArray const> array) override;
    void setObject(std::shared_ptr<JsonObject const> object) override;

    const Poco::Dynamic::Var& getRoot() const;

private:
    Poco::Dynamic::Var m_root;
};

}  // namespace tolmutil

#endif
