// The INI reader over arbitrary file content: every encoding path, every line shape.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quenby/hfilelog.h"
#include "quenby/hinifile.h"

// The reader logs a file refused for its size; the fuzz run reads no file, and keeps no log.
HFileLog& HFileLog::ins() {
    static HFileLog log;
    return log;
}
HString HFileLog::get(int, const HString&, int) { return HString(); }
int HFileLog::log(const HString&) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    HIniFileHelper ini;
    ini.parse_bytes(std::string(reinterpret_cast<const char*>(data), size));
    static const wchar_t* const keys[] = {L"Short", L"Org", L"Com", L"Product", L"Desc", L"Int"};
    for (const wchar_t* key : keys) {
        HString value;
        if (ini.read_string(L"Main", key, value) == 0) {
            HList<HString> parts;
            value.get_vt_str_by_sep(parts, L"|");
        }
    }
    return 0;
}
