/*
 * Parses JSON text into Json values and writes them back out. Parser is a recursive-descent reader
 * over one string with a cursor and a depth guard; Json::parse runs it once and then requires that
 * only whitespace remain. dumpTo walks a value recursively, writing strings through escapeTo,
 * which replaces bytes that do not start a well-formed UTF-8 sequence. Accessors give a caller
 * default or a shared empty constant on a wrong type or missing key, and set and push clone a
 * shared container before changing it.
 */
#include "VLSJson.h"

#include "VLSUtil.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vls {

namespace {

// On any error a method returns false or nullopt and leaves i where it stopped; Json::parse makes
// a fresh Parser per text.
struct Parser {
    const std::string& s;
    size_t i = 0;
    // Raised by every value() call and lowered on its successful return, so a scalar holds a level
    // only while it is parsed.
    int depth = 0;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            ++i;
    }
    bool lit(const char* w) {
        size_t n = std::char_traits<char>::length(w);
        if (s.compare(i, n, w) != 0)
            return false;
        i += n;
        return true;
    }
    // Encodes one code point in 1 to 4 bytes: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
    static void utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80)
            out.push_back(static_cast<char>(cp));
        else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    // Four hex digits of either case, most significant first: "00e9" gives 0xE9; fewer than four
    // characters left fails.
    bool hex4(uint32_t& v) {
        if (i + 4 > s.size())
            return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    bool string(std::string& out) {
        if (i >= s.size() || s[i] != '"')
            return false;
        ++i;
        while (i < s.size()) {
            char c = s[i++];
            if (c == '"')
                return true;
            // Raw control characters must be escaped in JSON, so one inside a string fails the
            // parse.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i >= s.size())
                return false;
            char e = s[i++];
            switch (e) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                uint32_t cp;
                if (!hex4(cp))
                    return false;
                if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
                    i += 2;
                    uint32_t lo;
                    if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF)
                        return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                utf8(out, cp);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }
    std::optional<Json> value() {
        // Nesting deeper than 64 values fails the parse instead of recursing further, which bounds
        // the recursion however deep the text nests.
        if (++depth > 64)
            return std::nullopt;
        ws();
        if (i >= s.size())
            return std::nullopt;
        std::optional<Json> r;
        char c = s[i];
        if (c == '{') {
            ++i;
            Json::Object o;
            ws();
            if (i < s.size() && s[i] == '}') {
                ++i;
                r = Json(std::move(o));
            } else {
                while (true) {
                    ws();
                    std::string k;
                    if (!string(k))
                        return std::nullopt;
                    ws();
                    if (i >= s.size() || s[i] != ':')
                        return std::nullopt;
                    ++i;
                    auto v = value();
                    if (!v)
                        return std::nullopt;
                    // A repeated key keeps its last value.
                    o[k] = std::move(*v);
                    ws();
                    if (i < s.size() && s[i] == ',') {
                        ++i;
                        continue;
                    }
                    if (i < s.size() && s[i] == '}') {
                        ++i;
                        break;
                    }
                    return std::nullopt;
                }
                r = Json(std::move(o));
            }
        } else if (c == '[') {
            ++i;
            Json::Array a;
            ws();
            if (i < s.size() && s[i] == ']') {
                ++i;
            } else {
                while (true) {
                    // A trailing comma fails here: value() meets ']', which no branch accepts.
                    auto v = value();
                    if (!v)
                        return std::nullopt;
                    a.push_back(std::move(*v));
                    ws();
                    if (i < s.size() && s[i] == ',') {
                        ++i;
                        continue;
                    }
                    if (i < s.size() && s[i] == ']') {
                        ++i;
                        break;
                    }
                    return std::nullopt;
                }
            }
            r = Json(std::move(a));
        } else if (c == '"') {
            std::string str;
            if (!string(str))
                return std::nullopt;
            r = Json(std::move(str));
        } else if (lit("true")) {
            r = Json(true);
        } else if (lit("false")) {
            r = Json(false);
        } else if (lit("null")) {
            r = Json(nullptr);
        } else {
            // Takes a loose run of number characters and lets strtoll or strtod judge it; any
            // character they leave unconsumed, as in "1-2", fails the parse.
            size_t start = i;
            bool isInt = true;
            if (i < s.size() && s[i] == '-')
                ++i;
            while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == 'e' ||
                                    s[i] == 'E' || s[i] == '+' || s[i] == '-')) {
                // Only '.', 'e' or 'E' make a double, so "-5" stays an int64 while "5e0" becomes
                // 5.0.
                if (s[i] == '.' || s[i] == 'e' || s[i] == 'E')
                    isInt = false;
                ++i;
            }
            if (start == i)
                return std::nullopt;
            std::string num = s.substr(start, i - start);
            char* end = nullptr;
            if (isInt) {
                long long v = std::strtoll(num.c_str(), &end, 10);
                if (*end)
                    return std::nullopt;
                r = Json(static_cast<int64_t>(v));
            } else {
                double v = std::strtod(num.c_str(), &end);
                if (*end)
                    return std::nullopt;
                r = Json(v);
            }
        }
        --depth;
        return r;
    }
};

// Strings are written as valid UTF-8 whatever they hold: a byte that does not begin a
// well-formed sequence (a name stored before names were checked, say) becomes U+FFFD.
void escapeTo(std::string& out, const std::string& s) {
    out.push_back('"');
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // A nonzero n is copied whole as one sequence; 0 means the byte at i cannot begin one.
            size_t n = utf8SequenceLength(std::string_view(s).substr(i));
            if (n == 0) {
                out += "\xEF\xBF\xBD";
            } else {
                out.append(s, i, n);
                i += n - 1;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
}

// Returned by reference when the type or key does not match, so a missing key reads as null
// without allocating.
const Json kNull;
const Json::Array kEmptyArray;
const Json::Object kEmptyObject;

} // namespace

std::optional<Json> Json::parse(const std::string& text) {
    Parser p{text};
    auto v = p.value();
    if (!v)
        return std::nullopt;
    // Whitespace may follow the value but nothing else: "1 2" parses 1, then fails because i stops
    // at '2'.
    p.ws();
    if (p.i != text.size())
        return std::nullopt;
    return v;
}

void Json::dumpTo(std::string& out) const {
    switch (type_) {
    case Type::Null:
        out += "null";
        break;
    case Type::Bool:
        out += b_ ? "true" : "false";
        break;
    case Type::Number:
        if (isInt_)
            out += std::to_string(int_);
        else if (std::isfinite(num_)) {
            char buf[32];
            // Seventeen significant digits let any double read back to the same value; NaN and
            // infinities have no JSON form and are written as null.
            std::snprintf(buf, sizeof buf, "%.17g", num_);
            out += buf;
        } else
            out += "null";
        break;
    case Type::String:
        escapeTo(out, str_);
        break;
    case Type::Array: {
        out.push_back('[');
        bool first = true;
        for (const auto& v : *arr_) {
            if (!first)
                out.push_back(',');
            first = false;
            v.dumpTo(out);
        }
        out.push_back(']');
        break;
    }
    case Type::Object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, v] : *obj_) {
            if (!first)
                out.push_back(',');
            first = false;
            escapeTo(out, k);
            out.push_back(':');
            v.dumpTo(out);
        }
        out.push_back('}');
        break;
    }
    }
}

std::string Json::dump() const {
    std::string out;
    dumpTo(out);
    return out;
}

const Json& Json::operator[](const std::string& key) const {
    if (type_ != Type::Object)
        return kNull;
    auto it = obj_->find(key);
    return it == obj_->end() ? kNull : it->second;
}

bool Json::has(const std::string& key) const {
    return type_ == Type::Object && obj_->count(key);
}

std::string Json::str(const std::string& def) const {
    if (type_ == Type::String)
        return str_;
    // A double goes through std::to_string, so 1.5 yields "1.500000"; null, arrays and objects
    // give def.
    if (type_ == Type::Number)
        return isInt_ ? std::to_string(int_) : std::to_string(num_);
    if (type_ == Type::Bool)
        return b_ ? "true" : "false";
    return def;
}

int64_t Json::integer(int64_t def) const {
    if (type_ == Type::Number)
        return isInt_ ? int_ : static_cast<int64_t>(num_);
    if (type_ == Type::Bool)
        return b_ ? 1 : 0;
    // A string counts only if strtoll consumes all of it: "42" gives 42, "42x" gives def; a double
    // above is truncated, 2.9 giving 2.
    if (type_ == Type::String && !str_.empty()) {
        char* end = nullptr;
        long long v = std::strtoll(str_.c_str(), &end, 10);
        if (*end == '\0')
            return v;
    }
    return def;
}

bool Json::boolean(bool def) const {
    if (type_ == Type::Bool)
        return b_;
    // Numbers go through integer(), so 0.5 truncates to 0 and reads as false.
    if (type_ == Type::Number)
        return integer() != 0;
    // Only "true" and "1" are true; every other string is false rather than def.
    if (type_ == Type::String)
        return str_ == "true" || str_ == "1";
    return def;
}

const Json::Array& Json::array() const {
    return type_ == Type::Array ? *arr_ : kEmptyArray;
}
const Json::Object& Json::object() const {
    return type_ == Type::Object ? *obj_ : kEmptyObject;
}

Json& Json::set(const std::string& key, Json v) {
    // A value of any other type is replaced by an empty object before the key is set.
    if (type_ != Type::Object) {
        type_ = Type::Object;
        obj_ = std::make_shared<Object>();
    } else if (obj_.use_count() > 1) {
        obj_ = std::make_shared<Object>(*obj_);
    }
    (*obj_)[key] = std::move(v);
    return *this;
}

Json& Json::push(Json v) {
    // The same rules as set: a non-array becomes an empty array, and a shared array is cloned
    // before the push.
    if (type_ != Type::Array) {
        type_ = Type::Array;
        arr_ = std::make_shared<Array>();
    } else if (arr_.use_count() > 1) {
        arr_ = std::make_shared<Array>(*arr_);
    }
    arr_->push_back(std::move(v));
    return *this;
}

} // namespace vls
