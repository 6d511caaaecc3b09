// A small JSON value with a strict parser and a compact writer; enough for the service's
// JSON endpoints and the admin API, without adding a dependency.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vls {

class Json {
public:
    enum class Type { Null, Bool, Number, String, Array, Object };
    using Array = std::vector<Json>;
    using Object = std::map<std::string, Json>;

    Json() = default;
    Json(std::nullptr_t) {}
    Json(bool b) : type_(Type::Bool), b_(b) {}
    Json(int v) : type_(Type::Number), num_(v), isInt_(true), int_(v) {}
    Json(int64_t v) : type_(Type::Number), num_(static_cast<double>(v)), isInt_(true), int_(v) {}
    Json(uint64_t v)
        : type_(Type::Number), num_(static_cast<double>(v)), isInt_(true), int_(static_cast<int64_t>(v)) {}
    Json(double v) : type_(Type::Number), num_(v) {}
    Json(const char* s) : type_(Type::String), str_(s) {}
    Json(std::string s) : type_(Type::String), str_(std::move(s)) {}
    Json(Array a) : type_(Type::Array), arr_(std::make_shared<Array>(std::move(a))) {}
    Json(Object o) : type_(Type::Object), obj_(std::make_shared<Object>(std::move(o))) {}

    static std::optional<Json> parse(const std::string& text);
    std::string dump() const;

    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::Null; }
    bool isObject() const { return type_ == Type::Object; }
    bool isArray() const { return type_ == Type::Array; }
    bool isString() const { return type_ == Type::String; }
    bool isNumber() const { return type_ == Type::Number; }

    // Lenient accessors: a missing key or a value of another type gives the default.
    const Json& operator[](const std::string& key) const;
    std::string str(const std::string& def = {}) const; // numbers are written as text
    int64_t integer(int64_t def = 0) const;             // numeric strings are read as numbers
    bool boolean(bool def = false) const;
    const Array& array() const;
    const Object& object() const;
    bool has(const std::string& key) const;

    Json& set(const std::string& key, Json v); // turns a null value into an object
    Json& push(Json v);                        // turns a null value into an array

private:
    void dumpTo(std::string& out) const;
    Type type_ = Type::Null;
    bool b_ = false;
    double num_ = 0;
    bool isInt_ = false;
    int64_t int_ = 0;
    std::string str_;
    std::shared_ptr<Array> arr_;
    std::shared_ptr<Object> obj_;
};

} // namespace vls
