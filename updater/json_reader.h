#pragma once
// The updater's own small JSON reader. It reads bytes as they stand (strings
// stay UTF-8, escapes resolved) and raises std::runtime_error on malformed
// text; callers that must not fail (the manifest reader) catch it.
#include <map>
#include <string>
#include <vector>

namespace yonu {

class JsonValue {
public:
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    using Array = std::vector<JsonValue>;
    // Keys ordered byte-wise (std::string compares as unsigned bytes).
    using Object = std::map<std::string, JsonValue>;

    JsonValue() = default;
    static JsonValue MakeBoolean(bool b);
    static JsonValue MakeNumber(double d);
    static JsonValue MakeString(std::string s);
    static JsonValue MakeArray(Array a);
    static JsonValue MakeObject(Object o);

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool isBoolean() const { return kind_ == Kind::Boolean; }
    bool isNumber() const { return kind_ == Kind::Number; }
    bool isString() const { return kind_ == Kind::String; }
    bool isArray() const { return kind_ == Kind::Array; }
    bool isObject() const { return kind_ == Kind::Object; }

    bool boolean() const { return boolean_; }
    double number() const { return number_; }
    std::string const& string() const { return string_; }
    Array const& array() const { return array_; }
    Object const& object() const { return object_; }

    // The member under `key` of an object, or nullptr.
    JsonValue const* find(std::string const& key) const;

    // The member's text when this is an object whose `key` holds a string;
    // `def` in every other case.
    std::string getString(std::string const& key, std::string const& def) const;

private:
    Kind kind_ = Kind::Null;
    bool boolean_ = false;
    double number_ = 0.0;
    std::string string_;
    Array array_;
    Object object_;
};

// A cursor over one text. parseValue() reads one value at the position and
// leaves the position just behind it; bytes after it are not looked at.
class JsonParser {
public:
    // Arrays and objects nest at most this deep; deeper text is refused
    // rather than risking the stack on hostile input.
    static constexpr int kMaxDepth = 512;

    explicit JsonParser(std::string text);

    JsonValue parseValue();
    JsonValue parseObject();
    std::string parseString();

    std::size_t position() const { return pos_; }

private:
    JsonValue parseNumber();
    JsonValue parseArray();
    void skipWhitespace();
    bool atEnd() const { return pos_ >= text_.size(); }

    std::string text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace yonu
