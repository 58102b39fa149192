#include "agent/quenby/process/system_image.h"

#include <string>

#include "agent/text/path.h"
#include "quenby/hstring.h"

namespace quenby {

namespace {

bool begins_with_nocase(std::u16string_view text, std::u16string_view prefix) {
    return HString::from_u16(text).is_begin_by(HString::from_u16(prefix), false);
}

bool equal_nocase(std::u16string_view a, std::u16string_view b) {
    return HString::from_u16(a).is_equal(HString::from_u16(b), false);
}

}  // namespace

bool is_system_image_path(std::u16string_view path, std::u16string_view windows_dir) {
    if (path.empty()) {
        return true;
    }
    std::u16string p(path);
    if (p.size() >= 4 && p.compare(0, 4, u"\\\\?\\") == 0) {
        p.erase(0, 4);
    }
    for (char16_t& c : p) {
        if (c == u'/') {
            c = u'\\';
        }
    }
    const std::u16string win = agent_text::set_closing_separator(windows_dir, true);
    if (win.empty()) {
        return false;
    }
    if (begins_with_nocase(p, win + u"System32\\") || begins_with_nocase(p, win + u"SysWOW64\\")) {
        return true;
    }
    const std::u16string folder = agent_text::folder_of(p);
    return folder.size() < p.size() && equal_nocase(folder, win);
}

}  // namespace quenby
