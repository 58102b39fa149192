// The dry run's seam: goldcheck.exe links the watchdog's own sources (built with the decision
// trace) against the real agent libraries, and defines here the library calls that act, so that
// the link step binds the watchdog's calls to these instead of the libraries' (as the fake host
// does for the unit tests). Every question the watchdog asks goes to the real libraries; nothing
// it does happens:
//   HProcess::KillProcessByPID          terminates nothing, answers success
//   HDataCenter::pop_msg                shows nothing; the message goes to the process's verdict
//   HFileLog::log                       writes nothing
//   HEnvironment::GetMyExeFullFilePath  the agent's path that goldcheck was given (--agent)
// and the watchdog's Sleep is goldcheck's own (sleep.cpp). Built with HOST_STATIC, so that these
// definitions are plain ones of the contract's declarations. goldcheck's own code calls none of
// them.
#include "agent/goldcheck/dry_scan.h"
#include "ostrel/ostrel.h"
#include "quenby/quenby.h"

int HProcess::KillProcessByPID(std::uint32_t) { return KILL_OK; }

int HDataCenter::pop_msg(const HString& message) {
    goldcheck::on_watchdog_message(message);
    return 0;
}

int HFileLog::log(const HString&) { return 0; }

HString HEnvironment::GetMyExeFullFilePath(bool) { return goldcheck::agent_path(); }
