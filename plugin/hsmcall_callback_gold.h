// The disk command handler that toviInit registers with the call server under the name "gold".
// It is created once and never destroyed (hence no virtual destructor); it has no state of
// its own beyond the base's name.
#pragma once

#include "quenby/hsharememcall.h"

class HSMCallCallBackGold : public HSMCallCallBack {
public:
    // Logs the call, then answers "get-phy-disk-by-gold-disk" with the disk's status text in
    // reply->param_text, or passes "adjust-gold-disk" to the protected-disk manager.
    // Returns 0 for every call.
    int on_call(HSMCallParam* call, HSMCallParam* reply) override;
};
