// The call builder, apart from the rest: the only part that needs the agent's foundation library,
// which each test program links itself (the shipped Quenby.dll or its fault-point variant).
#include "win_test_support.h"

namespace win_test {

HSMCallParam make_call(const HString& target, const HString& command, const HString& text, int value,
                       const HString& caller) {
    HSMCallParam call;
    call.target = target;
    call.command = command;
    call.param_text = text;
    call.caller = caller;
    call.param_int = value;
    return call;
}

}  // namespace win_test
