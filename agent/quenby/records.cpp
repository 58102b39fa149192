// Constructors and text forms of the foundation library's plain records.
#include <cstring>

#include "fault_point.h"
#include "quenby/hfileversion.h"
#include "quenby/hsharememcall.h"

// Defines the special members of the call and version records, the log text of a call, and a
// default callback. The defaulted members are defined here rather than in their classes, so they
// are compiled once and callers link to them.
HSMCallParam::HSMCallParam() = default;
HSMCallParam::~HSMCallParam() = default;
HSMCallParam::HSMCallParam(const HSMCallParam&) = default;
HSMCallParam& HSMCallParam::operator=(const HSMCallParam&) = default;

// Neither status nor result appears in the text, so a reply printed this way does not show whether
// the call succeeded.
HString HSMCallParam::to_str() const {
    QUENBY_FAULT_POINT("HSMCallParam::to_str");
    HString s(L"{id ");
    s << HString(call_id) << L", command \"" << command << L"\", text \"" << param_text << L"\", int "
      << HString(static_cast<int>(param_int), 10) << L", target \"" << target << L"\", caller \"" << caller
      << L"\"}";
    return s;
}

HSMCallCallBack::HSMCallCallBack() = default;

// The parameters are unnamed because neither record is read or changed.
int HSMCallCallBack::on_call(HSMCallParam*, HSMCallParam*) {
    return 0;  // a callback that handles nothing answers every call with an empty reply
}

// Zeroed explicitly, so a fresh record holds no indeterminate values in these fields.
HFileVersion::HFileVersion() : version_flag(0), reserved_{0, 0, 0} {}
HFileVersion::~HFileVersion() = default;

HFileVersion2::HFileVersion2() : version_flag(0), reserved_{0, 0, 0} {}
HFileVersion2::~HFileVersion2() = default;
HFileVersion2::HFileVersion2(const HFileVersion2&) = default;
HFileVersion2& HFileVersion2::operator=(const HFileVersion2&) = default;
