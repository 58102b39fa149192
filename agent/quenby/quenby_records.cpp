// Constructors and text forms of the foundation library's plain records.
#include <cstring>

#include "agent/quenby/log/log_field.h"
#include "agent/quenby/public/fault_point.h"
#include "quenby/hfileversion.h"
#include "quenby/hsharememcall.h"

HSMCallParam::HSMCallParam() = default;
HSMCallParam::~HSMCallParam() = default;
HSMCallParam::HSMCallParam(const HSMCallParam&) = default;
HSMCallParam& HSMCallParam::operator=(const HSMCallParam&) = default;

// Every text field is quoted and capped: a caller controls all four, and one call must not be
// able to fill the log (nor close its quote and add a field).
HString HSMCallParam::to_str() const {
    QUENBY_FAULT_POINT("HSMCallParam::to_str");
    const auto field = [](const HString& text) { return HString::from_u16(quenby::quote_log_field(text.to_u16())); };
    HString s(L"{id ");
    s << HString(call_id) << L", command " << field(command) << L", text " << field(param_text) << L", int "
      << HString(static_cast<int>(param_int), 10) << L", target " << field(target) << L", caller " << field(caller) << L"}";
    return s;
}

HSMCallCallBack::HSMCallCallBack() = default;

int HSMCallCallBack::on_call(HSMCallParam*, HSMCallParam*) {
    return 0;  // a callback that handles nothing answers every call with an empty reply
}

HFileVersion::HFileVersion() : version_flag(0), reserved_{0, 0, 0} {}
HFileVersion::~HFileVersion() = default;

HFileVersion2::HFileVersion2() : version_flag(0), reserved_{0, 0, 0} {}
HFileVersion2::~HFileVersion2() = default;
HFileVersion2::HFileVersion2(const HFileVersion2&) = default;
HFileVersion2& HFileVersion2::operator=(const HFileVersion2&) = default;
