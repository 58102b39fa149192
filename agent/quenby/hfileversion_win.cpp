// Version-resource reader on Win32. The resource is data from an arbitrary file: every length
// VerQueryValueW hands back is checked against the buffer before a character of it is read.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quenby/hfileversion.h"
#include "sysinfo_rules.h"

namespace {

// A VS_VERSIONINFO block is at most 64 KiB (its length is a 16-bit field); GetFileVersionInfoSizeW
// asks for up to four times that and some room for converted copies. Anything above this bound
// is not a version resource we will read.
constexpr DWORD kMaxVersionInfoBytes = 256 * 1024;

// The first read's buffer: room for a block of 4 KiB, which every ordinary program's resource
// fits (a few hundred bytes to 2 KiB). GetFileVersionInfoSizeW would open and map the image once
// more only to learn the size; the block's own length, its first field, says whether a second
// read with a larger buffer is needed.
constexpr DWORD kFirstVersionInfoBytes = 16 * 1024 + 4;

class VersionData {
public:
    explicit VersionData(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}

    // The listed language and code page pairs; none when the resource has no VarFileInfo.
    std::vector<quenby::VersionTranslation> translations() const {
        std::vector<quenby::VersionTranslation> out;
        void* p = nullptr;
        UINT len = 0;
        if (!query(L"\\VarFileInfo\\Translation", &p, &len)) {
            return out;
        }
        const std::size_t pairs = quenby::items_within(offset_of(p), len / 4, 4, bytes_.size());
        const auto* words = static_cast<const std::uint16_t*>(p);
        for (std::size_t i = 0; i < pairs && i < quenby::kMaxVersionTranslations; ++i) {
            out.push_back({words[2 * i], words[2 * i + 1]});
        }
        return out;
    }

    // The string `field` of the table `table`, cut at its NUL; empty when absent.
    std::wstring string_value(const std::u16string& table, const wchar_t* field) const {
        std::wstring key = L"\\StringFileInfo\\";
        key.append(table.begin(), table.end());
        key += L"\\";
        key += field;
        void* p = nullptr;
        UINT len = 0;
        if (!query(key.c_str(), &p, &len) || len == 0) {
            return std::wstring();
        }
        const std::size_t chars = quenby::items_within(offset_of(p), len, sizeof(wchar_t), bytes_.size());
        const auto* text = static_cast<const wchar_t*>(p);
        std::size_t n = 0;
        while (n < chars && text[n] != L'\0') {
            ++n;
        }
        return std::wstring(text, n);
    }

private:
    bool query(const wchar_t* key, void** p, UINT* len) const {
        return ::VerQueryValueW(bytes_.data(), key, p, len) && *p != nullptr;
    }
    std::int64_t offset_of(const void* p) const {
        return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p)) -
               static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(bytes_.data()));
    }

    std::vector<unsigned char> bytes_;
};

}  // namespace

int HFileVersion::get(const HString& path) {
    HString* const fields[] = {&version_text_1, &version_text_2, &file_description, &product_name,
                               &company_name,   &internal_name,  &original_filename};
    static const wchar_t* const kNames[] = {L"FileVersion",  L"ProductVersion", L"FileDescription",
                                            L"ProductName",  L"CompanyName",    L"InternalName",
                                            L"OriginalFilename"};
    for (HString* f : fields) {
        f->clear();
    }
    version_flag = 0;
    if (!path.not_empty()) {
        return -1;
    }

    // GetFileVersionInfoW copies as much of the block as the buffer holds.
    std::vector<unsigned char> bytes(kFirstVersionInfoBytes);
    for (;;) {
        if (!::GetFileVersionInfoW(path.wc_str(), 0, static_cast<DWORD>(bytes.size()), bytes.data())) {
            return -1;
        }
        const std::size_t need =
            quenby::version_buffer_bytes(static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8), kMaxVersionInfoBytes);
        if (need == 0) {
            return -1;
        }
        if (need <= bytes.size()) {
            break;
        }
        bytes.assign(need, 0);  // each pass asks for more than the last, up to the cap
    }
    const VersionData data(std::move(bytes));
    version_flag = 1;

    std::vector<std::u16string> tables;
    for (const quenby::VersionTranslation& t : quenby::version_lookup_order(data.translations())) {
        tables.push_back(quenby::version_table_name(t));
    }
    // Field by field, the first table that holds a non-empty text wins: a resource may leave a
    // field empty in its main table and fill it in another.
    for (std::size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i) {
        for (const std::u16string& table : tables) {
            const std::wstring value = data.string_value(table, kNames[i]);
            if (!value.empty()) {
                *fields[i] = HString(value.c_str());
                break;
            }
        }
    }
    return 0;
}
