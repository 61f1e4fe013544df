#!/usr/bin/env python3
"""Generates the typed Tolm data objects of one service from its table.

    generate_tolm_objects.py TABLE.json OUTPUT_DIR [--service-handle]

writes OUTPUT_DIR/<unit>.h and OUTPUT_DIR/<unit>.cpp. The build runs it for
every table under ornal-client/generated/TolmDataObjects_TOLM/; a new service
is a new table there, nothing else.

A table names the service (unit, service class, Tolm service name, facility
of its warnings), its style and its resources; each resource has its JSON
name, its class name and its fields in ascending order of their JSON keys.
Field kinds: boolean, integer, text, enum (with its texts in value order) and,
for services whose elements nest others, textList, enumList, object (with
the nested resource class) and objectList (generic elements).

Styles:
  exportedTables  text tables are exported static members of the service
                  class (std::string texts); warnings go to a logger made per
                  message; a fill that hits an unexpected exception ends
                  silently.
  privateTables   text tables are C strings private to the unit; warnings go
                  to one service logger, only when its warning level is on;
                  a fill that hits an unexpected exception ends with a
                  warning.

--service-handle makes the service class a tolm::Service (the typed service
handle); without it the class is only the scope of the generated types.
"""

import json
import os
import sys

SCALAR_KINDS = {"boolean", "integer", "text", "enum"}
ALL_KINDS = SCALAR_KINDS | {"textList", "enumList", "object", "objectList"}
STYLES = {"exportedTables", "privateTables"}
COMMON_FIELDS = ["id", "name", "uri"]


class TableError(Exception):
    pass


def cap(key):
    return key[0].upper() + key[1:]


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def identifier(text):
    return "".join(ch if ch.isalnum() else "_" for ch in text)


def validate(table):
    for name in ("unit", "serviceClass", "serviceName", "facility", "style", "resources"):
        if name not in table:
            raise TableError("missing '%s'" % name)
    if table["style"] not in STYLES:
        raise TableError("unknown style '%s'" % table["style"])
    classes = set()
    for resource in table["resources"]:
        where = "resource '%s'" % resource.get("name")
        for name in ("name", "class", "fields"):
            if name not in resource:
                raise TableError("%s: missing '%s'" % (where, name))
        if resource["class"] in classes:
            raise TableError("%s: class '%s' twice" % (where, resource["class"]))
        keys = [field["key"] for field in resource["fields"]]
        if keys != sorted(keys):
            raise TableError("%s: fields must be in ascending order of their keys" % where)
        if len(set(keys)) != len(keys):
            raise TableError("%s: a key twice" % where)
        for field in resource["fields"]:
            if field["key"] in COMMON_FIELDS:
                raise TableError("%s: '%s' is a common field" % (where, field["key"]))
            kind = field.get("kind")
            if kind not in ALL_KINDS:
                raise TableError("%s: field '%s' has unknown kind '%s'" % (where, field["key"], kind))
            if table["style"] == "exportedTables" and kind not in SCALAR_KINDS:
                raise TableError("%s: kind '%s' needs the privateTables style" % (where, kind))
            if kind in ("enum", "enumList"):
                values = field.get("values")
                if not values or len(set(values)) != len(values):
                    raise TableError("%s: field '%s' needs distinct texts" % (where, field["key"]))
            if kind == "object" and field.get("class") not in classes:
                raise TableError("%s: field '%s' nests an unknown or later class" % (where, field["key"]))
        classes.add(resource["class"])


class Enum:
    """One enumeration with its texts and the names of its two tables."""

    def __init__(self, type_name, texts, to_text, to_value, is_field_enum):
        self.type = type_name
        self.texts = texts
        self.to_text = to_text
        self.to_value = to_value
        self.is_field_enum = is_field_enum

    def enumerator(self, index):
        return "%s_%s" % (self.type, identifier(self.texts[index]))


class Generator:
    def __init__(self, table, source_name, service_handle):
        self.t = table
        self.private = table["style"] == "privateTables"
        self.source_name = source_name
        self.service_handle = service_handle
        self.svc = table["serviceClass"]
        self.enums = []
        self.field_enum = {}
        self.value_enum = {}
        for resource in table["resources"]:
            cls = resource["class"]
            for field in resource["fields"]:
                if field["kind"] in ("enum", "enumList"):
                    type_name = "%s_%s" % (cls.upper(), field["key"].upper())
                    if self.private:
                        base = "%s%s" % (cls, cap(field["key"]))
                        to_text, to_value = "k%s2String" % base, "kString2%s" % base
                    else:
                        to_text = "map%s%s2String" % (cls, cap(field["key"]))
                        to_value = "mapString2%s%s" % (cls, cap(field["key"]))
                    enum = Enum(type_name, field["values"], to_text, to_value, False)
                    self.enums.append(enum)
                    self.value_enum[(cls, field["key"])] = enum
            texts = [field["key"] for field in resource["fields"]] + COMMON_FIELDS
            if self.private:
                to_text, to_value = "k%sFields2String" % cls, "kString2%sFields" % cls
            else:
                to_text, to_value = "map%sFields2String" % cls, "mapString2%sFields" % cls
            enum = Enum("%s_FIELDS" % cls.upper(), texts, to_text, to_value, True)
            self.enums.append(enum)
            self.field_enum[cls] = enum

    # -- helpers ---------------------------------------------------------------

    def qual(self, name):
        return "%s::%s" % (self.svc, name)

    def member_type(self, cls, field):
        kind = field["kind"]
        if kind == "boolean":
            return "bool"
        if kind == "integer":
            return "long"
        if kind == "text":
            return "std::string"
        if kind == "enum":
            return self.value_enum[(cls, field["key"])].type
        if kind == "textList":
            return "std::vector<std::string>"
        if kind == "enumList":
            return "std::vector<%s>" % self.value_enum[(cls, field["key"])].type
        if kind == "object":
            return field["class"]
        return "std::vector<tolm::XObject<tolm::XObjectDescriptor>>"

    def setter_argument(self, cls, field):
        kind = field["kind"]
        mtype = self.member_type(cls, field)
        if kind in ("enum", "enumList"):
            return mtype
        if kind == "objectList":
            return mtype + "&"
        return "const %s&" % mtype

    def text_of(self, enum, value_expr):
        """The text of an enumerated value; throws std::out_of_range for a value without one."""
        if self.private:
            return "std::string(%s.at(%s))" % (enum.to_text, value_expr)
        return "%s.at(%s)" % (enum.to_text, value_expr)

    def has_text_getter(self, field):
        return field["kind"] in ("boolean", "integer", "text")

    def warn(self, indent, text_expr):
        pad = " " * indent
        if self.private:
            return ("%sif (serviceLogger().isWarning()) {\n"
                    "%s    serviceLogger().warning(location(__LINE__) + %s);\n"
                    "%s}\n") % (pad, pad, text_expr, pad)
        return "%swarn(location(__LINE__) + %s);\n" % (pad, text_expr)

    # -- header ----------------------------------------------------------------

    def header(self):
        guard = "TOLMOBJECTS_TOLM_%s_H" % self.t["unit"].upper()
        out = []
        w = out.append
        w("// Generated by ornal-client/generator/generate_tolm_objects.py from\n")
        w("// ornal-client/generated/TolmDataObjects_TOLM/%s.json: change the table, not\n" % self.t["unit"])
        w("// this file.\n")
        w("//\n")
        w("// The typed data objects of the Tolm service \"%s\": per resource a\n" % self.t["serviceName"])
        w("// descriptor (address, filter and typed fields) and a data object (one\n")
        w("// element as received), with the enumerations and their text tables.\n")
        w("// Descriptors and data objects are values without locks: one thread fills\n")
        w("// or changes one at a time; delivered objects are only read. The tables\n")
        w("// are filled while the library loads and only read afterwards.\n")
        w("#ifndef %s\n#define %s\n\n" % (guard, guard))
        w('#include "ornal_client/HollenExport.h"\n')
        w('#include "tolm/QueryOptions.h"\n')
        if self.service_handle:
            w('#include "tolm/Service.h"\n')
        w('#include "tolm/XObject.h"\n')
        w('#include "tolm/XObjectDescriptor.h"\n')
        w('#include "tolmutil/JsonObject.h"\n')
        w('#include "tolmutil/Optional.h"\n\n')
        w("#include <cstdint>\n#include <map>\n#include <memory>\n#include <string>\n#include <utility>\n#include <vector>\n\n")
        if self.service_handle:
            w("namespace tolm {\nclass IWebsocketManager;\nclass TolmAccessor;\n}  // namespace tolm\n\n")
        w("namespace tolmobjects_TOLM {\n\n")
        base = " : public tolm::Service" if self.service_handle else ""
        w("class HOLLEN_EXPORT %s%s {\npublic:\n" % (self.svc, base))
        if self.service_handle:
            w("    %s(std::shared_ptr<tolm::TolmAccessor> accessor, std::shared_ptr<tolm::IWebsocketManager> websocketManager);\n" % self.svc)
            w("    ~%s() override;\n\n" % self.svc)
        w("    // \"%s\"\n" % self.t["serviceName"])
        w("    static const std::string& getServiceName();\n\n")
        for enum in self.enums:
            items = ", ".join("%s = %d" % (enum.enumerator(i), i) for i in range(len(enum.texts)))
            w("    enum %s : std::int32_t { %s };\n" % (enum.type, items))
        w("\n")
        if not self.private:
            w("    // Value to text and text to value, exactly the pairs of the table.\n")
            for enum in self.enums:
                w("    static const std::map<%s, std::string> %s;\n" % (enum.type, enum.to_text))
                w("    static const std::map<std::string, %s> %s;\n" % (enum.type, enum.to_value))
            w("\n")
        w("    // The text, \"(\", the value and \")\"; \"unknown value(\" the value \")\" for a\n")
        w("    // value without text; \"optional invalid\" for an empty optional.\n")
        for enum in self.enums:
            if enum.is_field_enum:
                continue
            w("    static std::string to_string(%s value);\n" % enum.type)
            w("    static std::string to_string(const tolmutil::Optional<%s>& value);\n" % enum.type)
        w("\n")
        for resource in self.t["resources"]:
            self.header_resource(w, resource)
        w("};\n\n}  // namespace tolmobjects_TOLM\n\n#endif\n")
        return "".join(out)

    def header_resource(self, w, resource):
        cls = resource["class"]
        desc = cls + "Descriptor"
        fenum = self.field_enum[cls].type
        w("    class %s;\n\n" % cls)
        w("    // Service \"%s\", resource \"%s\". Each setter stores a copy and enters the\n" % (self.t["serviceName"], resource["name"]))
        w("    // value into the property filter under its key.\n")
        w("    class HOLLEN_EXPORT %s : public tolm::XObjectDescriptor {\n    public:\n" % desc)
        w("        using FieldList = std::vector<%s>;\n" % fenum)
        w("        using SortFieldList = std::vector<std::pair<tolm::QueryOptions::SORTBY_OPERATOR, %s>>;\n\n" % fenum)
        w("        %s();\n" % desc)
        w("        %s(const %s& other);\n" % (desc, desc))
        w("        %s& operator=(const %s& other);\n" % (desc, desc))
        w("        ~%s() override;\n\n" % desc)
        for field in resource["fields"]:
            mtype = self.member_type(cls, field)
            w("        const tolmutil::Optional<%s>& get%s() const { return m_%s; }\n" % (mtype, cap(field["key"]), field["key"]))
            w("        void set%s(%s value);\n" % (cap(field["key"]), self.setter_argument(cls, field)))
        w("\n        // The base's \"id\", \"uri\" and \"name\", then every set field.\n")
        w("        std::shared_ptr<tolmutil::JsonObject> getAsJson() const override;\n")
        w("        // The base's \"name\", then every set field: the body of a create or update.\n")
        w("        std::shared_ptr<tolmutil::JsonObject> getAsTOLMBody() const override;\n\n")
        w("        // Field names in the given order; std::out_of_range for a value outside\n")
        w("        // the field enumeration.\n")
        w("        static std::vector<std::string> get%sVectorAsStringVector(FieldList fields);\n" % cls)
        w("        static tolm::XObjectDescriptor::SortKeys getSortByFieldsAsStringVector(SortFieldList sortFields);\n\n")
        w("        // The base's query option setters, with fields named by the enumeration.\n")
        w("        void setQueryOptions(const FieldList& fields, tolm::QueryOptions::EXPAND_LEVEL level);\n")
        w("        void setQueryOptions(const FieldList& fields, tolm::QueryOptions::EXPAND_LEVEL level,\n"
          "                             const FieldList& expandFields, const SortFieldList& sortFields);\n")
        w("        void setQueryOptions(const FieldList& fields, tolm::QueryOptions::EXPAND_LEVEL level,\n"
          "                             const FieldList& expandFields, const SortFieldList& sortFields, long limit,\n"
          "                             long offset);\n")
        w("        void setQueryOptions(const FieldList& fields, tolm::QueryOptions::EXPAND_LEVEL level,\n"
          "                             const FieldList& expandFields, const SortFieldList& sortFields, long limit,\n"
          "                             std::string& offsetUuid);\n")
        w("        void setQueryOptionsLimit(const FieldList& fields, tolm::QueryOptions::EXPAND_LEVEL level,\n"
          "                                  const FieldList& expandFields, const SortFieldList& sortFields, long limit);\n")
        w("        void setQueryOptionsOffset(const FieldList& fields, tolm::QueryOptions::EXPAND_LEVEL level,\n"
          "                                   const FieldList& expandFields, const SortFieldList& sortFields, long offset);\n")
        w("        void setQueryOptionsOffset(const FieldList& fields, tolm::QueryOptions::EXPAND_LEVEL level,\n"
          "                                   const FieldList& expandFields, const SortFieldList& sortFields,\n"
          "                                   std::string& offsetUuid);\n\n")
        w("    private:\n")
        w("        void addFields(tolmutil::JsonObject& json, bool asBody) const;\n\n")
        for field in resource["fields"]:
            w("        tolmutil::Optional<%s> m_%s;\n" % (self.member_type(cls, field), field["key"]))
        w("    };\n\n")

        w("    // One element of \"%s\" as the service sent it: the JSON object, shared,\n" % resource["name"])
        w("    // and a descriptor filled from it.\n")
        w("    class HOLLEN_EXPORT %s : public tolm::XObject<%s> {\n    public:\n" % (cls, desc))
        w("        using Desctype = %s;\n\n" % desc)
        w("        // Reads \"id\", \"name\" and \"uri\" first, outside any handler: one that is\n")
        w("        // not a JSON string throws tolmutil::JsonException and no object is made.\n")
        w("        // A null pointer gives an object without JSON and without fields.\n")
        w("        explicit %s(std::shared_ptr<tolmutil::JsonObject> json);\n" % cls)
        w("        %s(const %s& other);\n" % (cls, cls))
        w("        %s& operator=(const %s& other);\n" % (cls, cls))
        w("        ~%s() override;\n\n" % cls)
        w("        static const std::string& getServiceName();\n")
        w("        static const std::string& getResourceName();\n\n")
        for field in resource["fields"]:
            mtype = self.member_type(cls, field)
            w("        const tolmutil::Optional<%s>& get%s() const { return m_descriptor.get%s(); }\n" % (mtype, cap(field["key"]), cap(field["key"])))
        text_fields = [f for f in resource["fields"] if self.has_text_getter(f)]
        if text_fields:
            w("\n        // The key's value in the stored JSON as text (a boolean as \"true\" or\n")
            w("        // \"false\", a number in decimal); empty without JSON, key or value.\n")
            for field in text_fields:
                w("        tolmutil::Optional<std::string> get%sAsString() const;\n" % cap(field["key"]))
        w("\n        // Never throws; a null pointer changes nothing.\n")
        w("        void fillFromJson(std::shared_ptr<tolmutil::JsonObject> json) override;\n")
        w("    };\n\n")

    # -- source ----------------------------------------------------------------

    def source(self):
        out = []
        w = out.append
        w("// Generated by ornal-client/generator/generate_tolm_objects.py from\n")
        w("// ornal-client/generated/TolmDataObjects_TOLM/%s.json: change the table, not\n" % self.t["unit"])
        w("// this file.\n\n")
        w('#include "TolmDataObjects_TOLM/%s.h"\n\n' % self.t["unit"])
        w('#include "tolmutil/ILogger.h"\n#include "tolmutil/JsonArray.h"\n#include "tolmutil/JsonFactory.h"\n#include "tolmutil/LoggerFactory.h"\n\n')
        w("#include <cstring>\n#include <exception>\n#include <stdexcept>\n\n")
        w("namespace tolmobjects_TOLM {\n\n")
        w("namespace {\n\n")
        w("std::string location(int line) {\n")
        w("    return std::string(\"%s:\") + std::to_string(line) + \" \";\n}\n\n" % self.source_name)
        if self.private:
            w("struct cmp_str {\n    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }\n};\n\n")
            w("// One logger for every object of the service, made on first use from the\n")
            w("// default factory of that moment (thread-safe one-time initialisation).\n")
            w("tolmutil::ILogger& serviceLogger() {\n")
            w("    static const std::unique_ptr<tolmutil::ILogger> logger =\n")
            w("        tolmutil::LoggerFactory::getDefaultLoggerFactory()->createLogger(%s);\n" % c_string(self.t["facility"]))
            w("    return *logger;\n}\n\n")
            for enum in self.enums:
                w("const std::map<%s, const char*> %s = {\n" % (self.qual(enum.type), enum.to_text))
                for i, text in enumerate(enum.texts):
                    w("    {%s, %s},\n" % (self.qual(enum.enumerator(i)), c_string(text)))
                w("};\n")
                w("const std::map<const char*, %s, cmp_str> %s = {\n" % (self.qual(enum.type), enum.to_value))
                for i, text in enumerate(enum.texts):
                    w("    {%s, %s},\n" % (c_string(text), self.qual(enum.enumerator(i))))
                w("};\n\n")
        else:
            w("// A logger per message, from the default factory of that moment.\n")
            w("void warn(const std::string& text) {\n")
            w("    auto factory = tolmutil::LoggerFactory::getDefaultLoggerFactory();\n")
            w("    auto logger = factory ? factory->createLogger(%s) : nullptr;\n" % c_string(self.t["facility"]))
            w("    if (logger) {\n        logger->warning(text);\n    }\n}\n\n")
        fields = [f for r in self.t["resources"] for f in r["fields"]]
        if any(self.has_text_getter(f) for f in fields):
            w("tolmutil::Optional<std::string> textOf(const std::shared_ptr<tolmutil::JsonObject>& json, const char* key) {\n")
            w("    tolmutil::Optional<std::string> text;\n")
            w("    if (json && json->has(key) && !json->isNull(key)) {\n")
            w("        text.setValue(json->getAsString(key));\n    }\n    return text;\n}\n\n")
        if any(f["kind"] in ("object", "objectList") for f in fields):
            w("// \"/\" service \"/\" resource, then \"/\" and the id when set; unencoded, as\n")
            w("// the reference value a body carries (never a request target).\n")
            w("std::string relativeUri(const tolm::XObjectDescriptor& descriptor) {\n")
            w("    std::string uri = \"/\" + descriptor.getService() + \"/\" + descriptor.getResource();\n")
            w("    if (descriptor.getId().isSet()) {\n        uri += \"/\" + descriptor.getId().getValue();\n    }\n    return uri;\n}\n\n")
            w("// A reference to a nested element: its uri (or relative uri), id and name.\n")
            w("std::shared_ptr<tolmutil::JsonObject> reference(const tolm::XObjectDescriptor& descriptor) {\n")
            w("    auto json = tolmutil::JsonFactory::createJsonObject();\n")
            w("    const std::string id = descriptor.getId().getValue();\n")
            w("    const std::string name = descriptor.getName().getValue();\n")
            w("    json->setString(\"uri\", descriptor.getUri().isSet() ? descriptor.getUri().getValue() : relativeUri(descriptor));\n")
            w("    json->setString(\"id\", id);\n    json->setString(\"name\", name);\n    return json;\n}\n\n")
        w("}  // namespace\n\n")

        w("const std::string& %s::getServiceName() {\n    static const std::string name(%s);\n    return name;\n}\n\n"
          % (self.svc, c_string(self.t["serviceName"])))
        if self.service_handle:
            w("%s::%s(std::shared_ptr<tolm::TolmAccessor> accessor, std::shared_ptr<tolm::IWebsocketManager> websocketManager)\n"
              "    : tolm::Service(std::move(accessor), std::move(websocketManager)) {}\n\n" % (self.svc, self.svc))
            w("%s::~%s() = default;\n\n" % (self.svc, self.svc))
        if not self.private:
            for enum in self.enums:
                w("const std::map<%s, std::string> %s::%s = {\n" % (self.qual(enum.type), self.svc, enum.to_text))
                for i, text in enumerate(enum.texts):
                    w("    {%s, %s},\n" % (enum.enumerator(i), c_string(text)))
                w("};\n")
                w("const std::map<std::string, %s> %s::%s = {\n" % (self.qual(enum.type), self.svc, enum.to_value))
                for i, text in enumerate(enum.texts):
                    w("    {%s, %s},\n" % (c_string(text), enum.enumerator(i)))
                w("};\n\n")
        for enum in self.enums:
            if enum.is_field_enum:
                continue
            w("std::string %s::to_string(%s value) {\n" % (self.svc, enum.type))
            w("    const auto found = %s.find(value);\n" % enum.to_text)
            w("    if (found == %s.end()) {\n" % enum.to_text)
            w("        return \"unknown value(\" + std::to_string(static_cast<std::int32_t>(value)) + \")\";\n    }\n")
            w("    return std::string(found->second) + \"(\" + std::to_string(static_cast<std::int32_t>(value)) + \")\";\n}\n\n")
            w("std::string %s::to_string(const tolmutil::Optional<%s>& value) {\n" % (self.svc, enum.type))
            w("    return value.isSet() ? to_string(value.getValue()) : \"optional invalid\";\n}\n\n")
        for resource in self.t["resources"]:
            self.source_resource(w, resource)
        w("}  // namespace tolmobjects_TOLM\n")
        return "".join(out)

    def source_resource(self, w, resource):
        cls = resource["class"]
        desc = cls + "Descriptor"
        qdesc = self.qual(desc)
        qcls = self.qual(cls)
        fenum = self.field_enum[cls]

        # Names.
        w("const std::string& %s::getServiceName() {\n    static const std::string name(%s);\n    return name;\n}\n\n"
          % (qcls, c_string(self.t["serviceName"])))
        w("const std::string& %s::getResourceName() {\n    static const std::string name(%s);\n    return name;\n}\n\n"
          % (qcls, c_string(resource["name"])))

        # Descriptor.
        w("%s::%s() : tolm::XObjectDescriptor(%s::getServiceName(), %s::getResourceName()) {}\n\n" % (qdesc, desc, cls, cls))
        w("%s::%s(const %s& other) = default;\n\n" % (qdesc, desc, desc))
        w("%s& %s::operator=(const %s& other) = default;\n\n" % (qdesc, qdesc, desc))
        w("%s::~%s() = default;\n\n" % (qdesc, desc))
        for field in resource["fields"]:
            self.setter(w, cls, qdesc, field)
        # Renderings.
        w("std::shared_ptr<tolmutil::JsonObject> %s::getAsJson() const {\n" % qdesc)
        w("    auto json = tolm::XObjectDescriptor::getAsJson();\n    addFields(*json, false);\n    return json;\n}\n\n")
        w("std::shared_ptr<tolmutil::JsonObject> %s::getAsTOLMBody() const {\n" % qdesc)
        w("    auto json = tolm::XObjectDescriptor::getAsTOLMBody();\n    addFields(*json, true);\n    return json;\n}\n\n")
        body_used = any(f["kind"] in ("object", "objectList") for f in resource["fields"])
        w("void %s::addFields(tolmutil::JsonObject& json, bool %s) const {\n" % (qdesc, "asBody" if body_used else "/*asBody*/"))
        for field in resource["fields"]:
            self.render(w, cls, field)
        w("}\n\n")
        # Query options.
        w("std::vector<std::string> %s::get%sVectorAsStringVector(FieldList fields) {\n" % (qdesc, cls))
        w("    std::vector<std::string> names;\n    names.reserve(fields.size());\n")
        w("    for (const auto field : fields) {\n        names.emplace_back(%s);\n    }\n    return names;\n}\n\n" % self.text_of(fenum, "field"))
        w("tolm::XObjectDescriptor::SortKeys %s::getSortByFieldsAsStringVector(SortFieldList sortFields) {\n" % qdesc)
        w("    tolm::XObjectDescriptor::SortKeys keys;\n    keys.reserve(sortFields.size());\n")
        w("    for (const auto& entry : sortFields) {\n        keys.emplace_back(entry.first, %s);\n    }\n    return keys;\n}\n\n" % self.text_of(fenum, "entry.second"))
        names = "get%sVectorAsStringVector" % cls
        w("void %s::setQueryOptions(const FieldList& fields, tolm::QueryOptions::EXPAND_LEVEL level) {\n" % qdesc)
        w("    tolm::XObjectDescriptor::setQueryOptions(%s(fields), level);\n}\n\n" % names)
        lists = "%s(fields), level, %s(expandFields), getSortByFieldsAsStringVector(sortFields)" % (names, names)
        params = ("const FieldList& fields, tolm::QueryOptions::EXPAND_LEVEL level, const FieldList& expandFields,\n"
                  "        const SortFieldList& sortFields")
        for name, extra, args in (("setQueryOptions", "", ""),
                                  ("setQueryOptions", ", long limit, long offset", ", limit, offset"),
                                  ("setQueryOptions", ", long limit, std::string& offsetUuid", ", limit, offsetUuid"),
                                  ("setQueryOptionsLimit", ", long limit", ", limit"),
                                  ("setQueryOptionsOffset", ", long offset", ", offset"),
                                  ("setQueryOptionsOffset", ", std::string& offsetUuid", ", offsetUuid")):
            w("void %s::%s(%s%s) {\n" % (qdesc, name, params, extra))
            w("    tolm::XObjectDescriptor::%s(%s%s);\n}\n\n" % (name, lists, args))

        # Data object.
        w("%s::%s(std::shared_ptr<tolmutil::JsonObject> json) {\n" % (qcls, cls))
        w("    if (!json) {\n        return;\n    }\n")
        w("    tolm::XObject<%s>::fillFromJson(json);\n" % desc)
        w("    %s::fillFromJson(json);\n}\n\n" % cls)
        w("%s::%s(const %s& other) = default;\n\n" % (qcls, cls, cls))
        w("%s& %s::operator=(const %s& other) = default;\n\n" % (qcls, qcls, cls))
        w("%s::~%s() = default;\n\n" % (qcls, cls))
        for field in resource["fields"]:
            if self.has_text_getter(field):
                w("tolmutil::Optional<std::string> %s::get%sAsString() const {\n" % (qcls, cap(field["key"])))
                w("    return textOf(m_json, %s);\n}\n\n" % c_string(field["key"]))
        w("void %s::fillFromJson(std::shared_ptr<tolmutil::JsonObject> json) {\n" % qcls)
        w("    if (!json) {\n        return;\n    }\n")
        # Each field is read on its own: a value the peer sent in another
        # shape costs that field (with a warning), never the fields after it.
        w("    try {\n")
        w("        try {\n")
        w("            tolm::XObject<%s>::fillFromJson(json);\n" % desc)
        w("        } catch (const std::exception& e) {\n")
        w(self.warn(12, 'std::string("could not get id, name or uri as std::string, exception=") + e.what()'))
        w("        }\n")
        for field in resource["fields"]:
            self.reader(w, cls, field)
        w("    } catch (...) {\n")
        w(self.warn(8, 'std::string("could not fill object from json, exception occured")'))
        w("    }\n}\n\n")

    def setter(self, w, cls, qdesc, field):
        key = field["key"]
        kind = field["kind"]
        member = "m_" + key
        w("void %s::set%s(%s value) {\n" % (qdesc, cap(key), self.setter_argument(cls, field)))
        if kind in ("enum", "enumList"):
            w("    %s.setValue(value);\n" % member)
        else:
            # Storing the stored value itself would free it before the copy.
            w("    if (!%s.isSet() || &%s.getValue() != &value) {\n        %s.setValue(value);\n    }\n" % (member, member, member))
        k = c_string(key)
        if kind in ("boolean", "integer", "text"):
            w("    getTolmFilter().add(%s, value);\n" % k)
        elif kind == "enum":
            w("    getTolmFilter().add(%s, %s);\n" % (k, self.text_of(self.value_enum[(cls, key)], "value")))
        elif kind == "textList":
            w("    if (!value.empty()) {\n        getTolmFilter().add(%s, value.front());\n    }\n" % k)
        elif kind == "enumList":
            w("    if (!value.empty()) {\n        getTolmFilter().add(%s, %s);\n    }\n" % (k, self.text_of(self.value_enum[(cls, key)], "value.front()")))
        elif kind == "objectList":
            w("    if (!value.empty()) {\n        getTolmFilter().add(%s, value.front().getId().getValue());\n    }\n" % k)
        else:
            w("    getTolmFilter().add(%s, value.getId().getValue());\n" % k)
        w("}\n\n")

    def render(self, w, cls, field):
        key = field["key"]
        kind = field["kind"]
        member = "m_" + key
        k = c_string(key)
        w("    if (%s.isSet()) {\n" % member)
        if kind == "boolean":
            w("        json.setBoolean(%s, %s.getValue());\n" % (k, member))
        elif kind == "integer":
            w("        json.setInt(%s, %s.getValue());\n" % (k, member))
        elif kind == "text":
            w("        json.setString(%s, %s.getValue());\n" % (k, member))
        elif kind == "enum":
            enum = self.value_enum[(cls, key)]
            w("        const auto found = %s.find(%s.getValue());\n" % (enum.to_text, member))
            w("        if (found != %s.end()) {\n            json.setString(%s, found->second);\n        }\n" % (enum.to_text, k))
        elif kind == "textList":
            w("        auto array = tolmutil::JsonFactory::createJsonArray();\n")
            w("        for (const auto& text : %s.getValue()) {\n            array->pushString(text);\n        }\n" % member)
            w("        json.setArray(%s, array);\n" % k)
        elif kind == "enumList":
            enum = self.value_enum[(cls, key)]
            w("        auto array = tolmutil::JsonFactory::createJsonArray();\n")
            w("        for (const auto value : %s.getValue()) {\n" % member)
            w("            const auto found = %s.find(value);\n" % enum.to_text)
            w("            if (found != %s.end()) {\n                array->pushString(found->second);\n            }\n        }\n" % enum.to_text)
            w("        json.setArray(%s, array);\n" % k)
        elif kind == "object":
            w("        const auto descriptor = %s.getValue().getDescriptor();\n" % member)
            w("        if (asBody) {\n            json.setString(%s, relativeUri(descriptor));\n" % k)
            w("        } else {\n            json.setObject(%s, reference(descriptor));\n        }\n" % k)
        else:
            w("        auto array = tolmutil::JsonFactory::createJsonArray();\n")
            w("        for (const auto& element : %s.getValue()) {\n" % member)
            w("            const auto descriptor = element.getDescriptor();\n")
            w("            if (asBody) {\n                array->pushString(relativeUri(descriptor));\n")
            w("            } else {\n                array->pushObject(reference(descriptor));\n            }\n        }\n")
            w("        json.setArray(%s, array);\n" % k)
        w("    }\n")

    def lookup(self, enum, text):
        """The entry of the text-to-value table for the whole of a received
        text: a text with a NUL inside names no value, though a C-string
        comparison would stop at the NUL."""
        if not self.private:
            return "%s.find(%s)" % (enum.to_value, text)
        return ("(%s.find('\\0') == std::string::npos ? %s.find(%s.c_str()) : %s.end())"
                % (text, enum.to_value, text, enum.to_value))

    def reader(self, w, cls, field):
        key = field["key"]
        kind = field["kind"]
        k = c_string(key)
        setter = "m_descriptor.set%s" % cap(key)
        word = {"boolean": "bool", "integer": "int64_t", "text": "std::string", "enum": "std::string",
                "textList": "array", "enumList": "array", "object": "object", "objectList": "array"}[kind]
        if kind == "object":
            w("        if (json->has(%s) && !json->isNull(%s)) {\n" % (k, k))
        else:
            w("        if (json->has(%s)) {\n" % k)
        w("            try {\n")
        if kind in ("boolean", "integer", "text"):
            getter = {"boolean": "getBoolean", "integer": "getInt", "text": "getString"}[kind]
            w("                %s(json->%s(%s));\n" % (setter, getter, k))
        elif kind == "enum":
            enum = self.value_enum[(cls, key)]
            w("                const std::string text = json->getString(%s);\n" % k)
            w("                const auto found = %s;\n" % self.lookup(enum, "text"))
            w("                if (found != %s.end()) {\n                    %s(found->second);\n                } else {\n" % (enum.to_value, setter))
            w(self.warn(20, 'std::string("unknown enum value in %s")' % key))
            w("                }\n")
        elif kind == "textList":
            w("                const auto array = json->getArray(%s);\n" % k)
            w("                std::vector<std::string> list;\n")
            w("                for (unsigned long index = 0; index < array->size(); ++index) {\n")
            w("                    try {\n                        list.push_back(array->getString(index));\n")
            w("                    } catch (const std::exception& e) {\n")
            w(self.warn(24, 'std::string("could not get %s as std::string, exception=") + e.what()' % key))
            w("                    }\n                }\n")
            w("                %s(list);\n" % setter)
        elif kind == "enumList":
            enum = self.value_enum[(cls, key)]
            w("                const auto array = json->getArray(%s);\n" % k)
            w("                std::vector<%s> list;\n" % enum.type)
            w("                for (unsigned long index = 0; index < array->size(); ++index) {\n")
            w("                    std::string text;\n")
            w("                    try {\n                        text = array->getString(index);\n")
            w("                    } catch (const std::exception& e) {\n")
            w(self.warn(24, 'std::string("could not get %s as std::string, exception=") + e.what()' % key))
            w("                        continue;\n                    }\n")
            w("                    const auto found = %s;\n" % self.lookup(enum, "text"))
            w("                    if (found != %s.end()) {\n                        list.push_back(found->second);\n                    } else {\n" % enum.to_value)
            w(self.warn(24, 'std::string("unknown enum value in %s")' % key))
            w("                    }\n                }\n")
            w("                %s(list);\n" % setter)
        elif kind == "object":
            w("                const %s nested(json->getObject(%s));\n" % (field["class"], k))
            w("                %s(nested);\n" % setter)
        else:
            w("                const auto array = json->getArray(%s);\n" % k)
            w("                std::vector<tolm::XObject<tolm::XObjectDescriptor>> list;\n")
            w("                for (unsigned long index = 0; index < array->size(); ++index) {\n")
            w("                    try {\n                        list.emplace_back(array->getObject(index));\n")
            w("                    } catch (const std::exception& e) {\n")
            w(self.warn(24, 'std::string("could not get %s as object, exception=") + e.what()' % key))
            w("                    }\n                }\n")
            w("                %s(list);\n" % setter)
        w("            } catch (const std::exception& e) {\n")
        w(self.warn(16, 'std::string("could not get %s as %s, exception=") + e.what()' % (key, word)))
        w("            }\n")
        w("        }\n")


def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(tmp, path)


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    flags = [a for a in argv[1:] if a.startswith("--")]
    if len(args) != 2 or any(f != "--service-handle" for f in flags):
        sys.stderr.write(__doc__)
        return 2
    table_path, out_dir = args
    with open(table_path, encoding="utf-8") as source:
        table = json.load(source)
    try:
        validate(table)
    except TableError as error:
        sys.stderr.write("%s: %s\n" % (table_path, error))
        return 1
    unit = table["unit"]
    generator = Generator(table, "TolmDataObjects_TOLM/%s.cpp" % unit, "--service-handle" in flags)
    os.makedirs(out_dir, exist_ok=True)
    write(os.path.join(out_dir, unit + ".h"), generator.header())
    write(os.path.join(out_dir, unit + ".cpp"), generator.source())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
