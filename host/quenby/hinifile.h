// INI reader. setFile() binds the reader to a file; the first read parses the whole file once
// (UTF-16LE with BOM, UTF-8 with or without BOM, otherwise the ANSI code page) and every later
// read is served from that parse. Section and key names compare without regard to the case of
// ASCII letters; the first of two equal keys wins; a value in one pair of quotes loses them; lines
// starting with ';' or '#' are comments. A file over 4 MiB, or one that cannot be read, holds no keys;
// a file refused for its size is logged, once for each content (size and write time).
//
// The library keeps the content of the files its readers read, parsed, by path, under the file's
// size, last-write, change and creation times; every reader's first read asks the file system for
// those four in one call (no open) and is served from the kept content when they are the same,
// otherwise (or when they cannot be had) it reads the file. Content is kept only once the file's
// times lie 2 s behind the clock, so that two writes within one tick of the file system's clock
// are not taken for one. What this misses: an edit that keeps the size and puts back all four
// times, the change time included (an ordinary write of times does not set it; it takes a
// writer with the right to set the file's record, for a file in the Windows folder an
// administrator).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quenby/api.h"
#include "quenby/hstring.h"

class QUENBY_API HIniFileHelper {
public:
    HIniFileHelper();
    ~HIniFileHelper();
    HIniFileHelper(const HIniFileHelper&) = delete;
    HIniFileHelper& operator=(const HIniFileHelper&) = delete;

    void setFile(const HString& path);

    // Puts the value of [section] key into `value`. Returns 0 when found; otherwise returns -1
    // and leaves `value` as it was.
    int read_string(const HString& section, const HString& key, HString& value);

    // Parses `bytes` as file content (also what the first read does with the file's bytes).
    void parse_bytes(const std::string& bytes);

    // A parsed file: its decoded text and where each key lies in it. Never changed once built,
    // so readers of one unchanged file share one.
    struct Content {
        // One key of the file: where its section name, key name and value lie in text.
        struct Entry {
            std::uint32_t section_at, section_len, key_at, key_len, value_at, value_len;
        };
        std::u16string text;         // the whole file, decoded once
        std::vector<Entry> entries;  // in file order; the first of equal names wins
    };

private:
    void ensure_parsed();

    HString path_;
    bool parsed_ = false;
    std::shared_ptr<const Content> content_;  // null: no keys
};
