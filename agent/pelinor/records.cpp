/*
 * Defines HNetStatEntry's special members out of line, all defaulted, so copies are memberwise.
 */
#include "pelinor/hnetstat.h"

HNetStatEntry::HNetStatEntry() = default;
HNetStatEntry::~HNetStatEntry() = default;
HNetStatEntry::HNetStatEntry(const HNetStatEntry&) = default;
HNetStatEntry& HNetStatEntry::operator=(const HNetStatEntry&) = default;
