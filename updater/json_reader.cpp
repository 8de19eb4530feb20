#include "updater/json_reader.h"

#include <locale.h>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <stdexcept>

namespace yonu {
namespace {

// The C library's isspace in the "C" locale, independent of the process locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Numbers are read with the "C" locale whatever locale the process runs in,
// so a "." is always the decimal point.
locale_t c_locale() {
    static locale_t const loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

void append_code_unit(std::string& out, long cu) {
    if (cu < 0x80) {
        out += static_cast<char>(cu);
    } else if (cu < 0x800) {
        out += static_cast<char>(0xC0 | (cu >> 6));
        out += static_cast<char>(0x80 | (cu & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | ((cu >> 12) & 0x0F));
        out += static_cast<char>(0x80 | ((cu >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cu & 0x3F));
    }
}

}  // namespace

JsonValue JsonValue::MakeBoolean(bool b) {
    JsonValue v;
    v.kind_ = Kind::Boolean;
    v.boolean_ = b;
    return v;
}

JsonValue JsonValue::MakeNumber(double d) {
    JsonValue v;
    v.kind_ = Kind::Number;
    v.number_ = d;
    return v;
}

JsonValue JsonValue::MakeString(std::string s) {
    JsonValue v;
    v.kind_ = Kind::String;
    v.string_ = std::move(s);
    return v;
}

JsonValue JsonValue::MakeArray(Array a) {
    JsonValue v;
    v.kind_ = Kind::Array;
    v.array_ = std::move(a);
    return v;
}

JsonValue JsonValue::MakeObject(Object o) {
    JsonValue v;
    v.kind_ = Kind::Object;
    v.object_ = std::move(o);
    return v;
}

JsonValue const* JsonValue::find(std::string const& key) const {
    if (kind_ != Kind::Object) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &it->second;
}

std::string JsonValue::getString(std::string const& key, std::string const& def) const {
    JsonValue const* v = find(key);
    if (v && v->isString()) return v->string();
    return def;
}

JsonParser::JsonParser(std::string text) : text_(std::move(text)) {}

void JsonParser::skipWhitespace() {
    while (!atEnd() && is_space(text_[pos_])) ++pos_;
}

JsonValue JsonParser::parseValue() {
    skipWhitespace();
    if (atEnd()) throw std::runtime_error("Invalid JSON at position " + std::to_string(pos_));
    char const c = text_[pos_];
    if (c == '"') return JsonValue::MakeString(parseString());
    if (c == '-' || is_digit(c)) return parseNumber();
    if (c == '[') return parseArray();
    if (c == 't' || c == 'f') {
        if (text_.compare(pos_, 4, "true") == 0) {
            pos_ += 4;
            return JsonValue::MakeBoolean(true);
        }
        if (text_.compare(pos_, 5, "false") == 0) {
            pos_ += 5;
            return JsonValue::MakeBoolean(false);
        }
        throw std::runtime_error("Invalid boolean value");
    }
    if (c == 'n') {
        if (text_.compare(pos_, 4, "null") == 0) {
            pos_ += 4;
            return JsonValue();
        }
        throw std::runtime_error("Invalid null value");
    }
    if (c == '{') return parseObject();
    throw std::runtime_error("Invalid JSON at position " + std::to_string(pos_));
}

JsonValue JsonParser::parseNumber() {
    std::size_t const start = pos_;
    bool any_digit = false;
    if (!atEnd() && text_[pos_] == '-') ++pos_;
    while (!atEnd() && is_digit(text_[pos_])) {
        ++pos_;
        any_digit = true;
    }
    if (!atEnd() && text_[pos_] == '.') {
        ++pos_;
        while (!atEnd() && is_digit(text_[pos_])) {
            ++pos_;
            any_digit = true;
        }
    }
    if (!atEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (!atEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        while (!atEnd() && is_digit(text_[pos_])) ++pos_;
    }
    std::string const collected = text_.substr(start, pos_ - start);
    if (!any_digit) throw std::invalid_argument("Invalid number");
    errno = 0;
    char* end = nullptr;
    double const d = strtod_l(collected.c_str(), &end, c_locale());
    if (end == collected.c_str()) throw std::invalid_argument("Invalid number");
    if (errno == ERANGE) throw std::out_of_range("Number out of range");
    return JsonValue::MakeNumber(d);
}

JsonValue JsonParser::parseArray() {
    if (++depth_ > kMaxDepth) throw std::runtime_error("JSON nested too deeply");
    ++pos_;  // '['
    JsonValue::Array items;
    skipWhitespace();
    if (!atEnd() && text_[pos_] == ']') {
        ++pos_;
        --depth_;
        return JsonValue::MakeArray(std::move(items));
    }
    for (;;) {
        items.push_back(parseValue());
        skipWhitespace();
        if (!atEnd() && text_[pos_] == ',') {
            ++pos_;
            continue;
        }
        if (!atEnd() && text_[pos_] == ']') {
            ++pos_;
            break;
        }
        throw std::runtime_error("Expected ',' or ']' in array");
    }
    --depth_;
    return JsonValue::MakeArray(std::move(items));
}

JsonValue JsonParser::parseObject() {
    if (++depth_ > kMaxDepth) throw std::runtime_error("JSON nested too deeply");
    ++pos_;  // '{'
    JsonValue::Object members;
    skipWhitespace();
    if (!atEnd() && text_[pos_] == '}') {
        ++pos_;
        --depth_;
        return JsonValue::MakeObject(std::move(members));
    }
    for (;;) {
        skipWhitespace();
        if (atEnd() || text_[pos_] != '"') throw std::runtime_error("Expected string key in object");
        std::string key = parseString();
        skipWhitespace();
        if (atEnd() || text_[pos_] != ':') throw std::runtime_error("Expected ':' after object key");
        ++pos_;
        JsonValue value = parseValue();
        members.insert_or_assign(std::move(key), std::move(value));
        skipWhitespace();
        if (!atEnd() && text_[pos_] == ',') {
            ++pos_;
            continue;
        }
        if (!atEnd() && text_[pos_] == '}') {
            ++pos_;
            break;
        }
        throw std::runtime_error("Expected ',' or '}' in object");
    }
    --depth_;
    return JsonValue::MakeObject(std::move(members));
}

std::string JsonParser::parseString() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
        if (atEnd() || text_[pos_] == '\0') throw std::runtime_error("Unterminated string");
        char const c = text_[pos_++];
        if (c == '"') return out;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (atEnd()) throw std::runtime_error("Unterminated string");
        char const e = text_[pos_++];
        switch (e) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::string const hex = text_.substr(pos_, 4);
                pos_ += hex.size();
                char* end = nullptr;
                long const cu = std::strtol(hex.c_str(), &end, 16);
                if (end == hex.c_str()) throw std::invalid_argument("Invalid \\u escape");
                append_code_unit(out, cu);
                break;
            }
            default:
                out += e;
                break;  // '"', '/', '\\' and any other byte stand for themselves
        }
    }
}

}  // namespace yonu
