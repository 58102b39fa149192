// Version-resource records. HFileVersion reads a file; HFileVersion2 is the plain record that
// the policy tests take. Offsets are those of the 32-bit layout.
#pragma once

#include <cstdint>

#include "quenby/api.h"
#include "quenby/hstring.h"

class QUENBY_API HFileVersion {
public:
    HFileVersion();
    ~HFileVersion();

    // Reads the version resource of `path`. Returns 0 when a resource was read, negative when
    // the file has none or cannot be read (the fields are then left empty). Every field is
    // cleared first. Each text comes from the first string table that holds it not empty, in
    // this order: every \VarFileInfo\Translation pair; each listed language with the code pages
    // 04B0, 04E4 and 0000; then 0409 with the same three.
    int get(const HString& path);

    HString version_text_1;     // 0: file version
    HString version_text_2;     // 32: product version
    HString file_description;   // 64
    HString product_name;       // 96
    HString company_name;       // 128
    HString internal_name;      // 160
    HString original_filename;  // 192
    std::uint8_t version_flag;  // 224: 1 when a version resource was read
    std::uint8_t reserved_[3];
};

class QUENBY_API HFileVersion2 {
public:
    HFileVersion2();
    ~HFileVersion2();
    HFileVersion2(const HFileVersion2&);
    HFileVersion2& operator=(const HFileVersion2&);

    HString version_text_1;     // 0
    HString version_text_2;     // 32
    HString file_description;   // 64
    HString product_name;       // 96
    HString company_name;       // 128
    HString internal_name;      // 160
    HString original_filename;  // 192
    HString legal_copyright;    // 224: not filled by the watchdog
    std::uint8_t version_flag;  // 256
    std::uint8_t reserved_[3];
};

// The record the policy tests take, from what the reader read (legal_copyright stays empty: the
// reader does not read it). Ours, not the library's: an inline the module and its benchmarks
// share, so the screening step copies the fields in one place.
inline HFileVersion2 policy_record(const HFileVersion& read) {
    HFileVersion2 record;
    record.version_text_1 = read.version_text_1;
    record.version_text_2 = read.version_text_2;
    record.file_description = read.file_description;
    record.product_name = read.product_name;
    record.company_name = read.company_name;
    record.internal_name = read.internal_name;
    record.original_filename = read.original_filename;
    record.version_flag = read.version_flag;
    return record;
}

#if HOST_LAYOUT_I686
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(HFileVersion, version_text_1) == 0, "");
static_assert(offsetof(HFileVersion, version_text_2) == 32, "");
static_assert(offsetof(HFileVersion, file_description) == 64, "");
static_assert(offsetof(HFileVersion, product_name) == 96, "");
static_assert(offsetof(HFileVersion, company_name) == 128, "");
static_assert(offsetof(HFileVersion, internal_name) == 160, "");
static_assert(offsetof(HFileVersion, original_filename) == 192, "");
static_assert(offsetof(HFileVersion, version_flag) == 224, "");
static_assert(offsetof(HFileVersion2, version_text_1) == 0, "");
static_assert(offsetof(HFileVersion2, version_text_2) == 32, "");
static_assert(offsetof(HFileVersion2, file_description) == 64, "");
static_assert(offsetof(HFileVersion2, product_name) == 96, "");
static_assert(offsetof(HFileVersion2, company_name) == 128, "");
static_assert(offsetof(HFileVersion2, internal_name) == 160, "");
static_assert(offsetof(HFileVersion2, original_filename) == 192, "");
static_assert(offsetof(HFileVersion2, legal_copyright) == 224, "");
static_assert(offsetof(HFileVersion2, version_flag) == 256, "");
#pragma GCC diagnostic pop
#endif
