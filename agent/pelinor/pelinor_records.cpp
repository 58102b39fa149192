// Constructors and copies of the network-statistics library's records.
#include "pelinor/hnetstat.h"

HNetStatEntry::HNetStatEntry() = default;
HNetStatEntry::~HNetStatEntry() = default;
HNetStatEntry::HNetStatEntry(const HNetStatEntry&) = default;
HNetStatEntry& HNetStatEntry::operator=(const HNetStatEntry&) = default;
