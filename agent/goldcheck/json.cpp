#include "agent/goldcheck/json.h"

#include <cstdio>

#include "agent/text/log_escape.h"

namespace goldcheck {

namespace {

// The code point of the well-formed UTF-8 sequence at `at` with its length in `length`; false
// for a byte that starts none (those pass through as they are).
bool utf8_at(const std::string& s, std::size_t at, char32_t& cp, std::size_t& length) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
    const unsigned char lead = b(0);
    length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || at + length > s.size()) {
        return false;
    }
    cp = lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        if ((b(k) & 0xC0) != 0x80) {
            return false;
        }
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // No overlong form, surrogate or value past U+10FFFF.
    return !(length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) && !(length == 4 && (cp < 0x10000 || cp > 0x10FFFF));
}

}  // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t cp = c;
        std::size_t length = 1;
        if (c >= 0x80 && !utf8_at(text, i, cp, length)) {
            cp = 0xFFFD;  // not a character: passes through as the byte it is
            length = 1;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (agent_text::made_visible(cp)) {
            // Also what JSON allows raw but a reader splits lines at (U+2028, U+2029, NEL) or
            // shows in another order (the bidirectional controls): one event stays one line for
            // every line splitter, and a name reads as it is. Every such character is in the BMP.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

JsonObject& JsonObject::member(const char* name) {
    if (out_.size() > 1) out_ += ", ";
    out_ += json_string(name) + ": ";
    return *this;
}

JsonObject& JsonObject::text(const char* name, const std::string& value) {
    member(name).out_ += json_string(value);
    return *this;
}

JsonObject& JsonObject::text_or_null(const char* name, const std::string& value) {
    member(name).out_ += value.empty() ? "null" : json_string(value);
    return *this;
}

JsonObject& JsonObject::number(const char* name, long long value) {
    member(name).out_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::boolean(const char* name, bool value) {
    member(name).out_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::texts(const char* name, const std::vector<std::string>& values) {
    member(name).out_ += json_texts(values);
    return *this;
}

JsonObject& JsonObject::raw(const char* name, const std::string& json) {
    member(name).out_ += json;
    return *this;
}

std::string json_texts(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + json_string(values[i]);
    return out + "]";
}

}  // namespace goldcheck
