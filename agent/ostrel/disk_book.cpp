#include "agent/ostrel/disk_book.h"

namespace ostrel {

std::u16string DiskSizeBook::key_of(const HString& disk) {
    std::u16string key = disk.to_u16();
    for (char16_t& c : key) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return key;
}

DiskSizeBook::Result DiskSizeBook::record(const HString& disk, int size_mib) {
    if (size_mib <= 0) return bad_value;
    if (!disk.not_empty() || disk.length() > kMaxNameChars) return bad_name;
    const std::u16string key = key_of(disk);
    const auto it = sizes_.find(key);
    if (it != sizes_.end()) {
        it->second = size_mib;
        return recorded;
    }
    if (sizes_.size() >= kMaxDisks) return full;
    sizes_.emplace(key, size_mib);
    return recorded;
}

int DiskSizeBook::size_of(const HString& disk) const {
    const auto it = sizes_.find(key_of(disk));
    return it == sizes_.end() ? 0 : it->second;
}

}  // namespace ostrel
