// goldcheck's one JSON writer: the string escape and the objects of every document and line it
// writes (the scan's report, the policy check's findings, the watch's events). Portable.
#pragma once

#include <string>
#include <vector>

namespace goldcheck {

// JSON string literal of UTF-8 text: every character that the log's escaper makes visible
// (agent_text::made_visible: controls, U+2028, U+2029, NEL and the other C1 controls, the
// bidirectional and zero-width characters, U+FEFF) as \uXXXX, so a literal holds no line break
// for any line splitter; bytes that are not UTF-8 pass through.
std::string json_string(const std::string& text);

// One JSON object, its members in the order they are added: {"name": value, ...}.
class JsonObject {
public:
    JsonObject& text(const char* name, const std::string& value);
    // null for an empty text.
    JsonObject& text_or_null(const char* name, const std::string& value);
    JsonObject& number(const char* name, long long value);
    JsonObject& boolean(const char* name, bool value);
    // An array of texts.
    JsonObject& texts(const char* name, const std::vector<std::string>& values);
    // A value already written as JSON (an object, an array, null).
    JsonObject& raw(const char* name, const std::string& json);
    std::string str() const { return out_ + "}"; }

private:
    JsonObject& member(const char* name);
    std::string out_ = "{";
};

// An array of texts: ["a", "b"].
std::string json_texts(const std::vector<std::string>& values);

}  // namespace goldcheck
