// The protected-disk manager's bookkeeping: the size last requested for each disk name. Portable
// and pure; HODiskMgr (disk_mgr.cpp) wraps it with a lock and the log.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "quenby/hstring.h"

namespace ostrel {

class DiskSizeBook {
public:
    // Disk names arrive over the call channel from other processes: the book is bounded so
    // that a flood of distinct names cannot grow it without end.
    static constexpr std::size_t kMaxDisks = 64;
    static constexpr std::size_t kMaxNameChars = 260;  // MAX_PATH: no disk name is longer

    enum Result {
        recorded = 0,
        bad_value = -1,  // the size is not positive
        bad_name = -2,   // the name is empty or longer than kMaxNameChars
        full = -3,       // a new name while kMaxDisks names are already recorded
    };

    // Names compare case-insensitively (ASCII); a known name's size is replaced.
    Result record(const HString& disk, int size_mib);
    // The size recorded for `disk`, or 0 when there is none.
    int size_of(const HString& disk) const;
    std::size_t count() const { return sizes_.size(); }
    void clear() { sizes_.clear(); }

private:
    static std::u16string key_of(const HString& disk);
    std::map<std::u16string, int> sizes_;
};

}  // namespace ostrel
