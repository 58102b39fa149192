// The observer of the decision trace, in the builds that trace (see screening_trace.h).
#include "watchdog/screening_trace.h"

#if defined(GOLD_SCREENING_TRACE)
namespace screening_trace {

namespace {
Observer* g_observer = nullptr;
}  // namespace

void set_observer(Observer* observer) { g_observer = observer; }
Observer* observer() { return g_observer; }

}  // namespace screening_trace
#endif
