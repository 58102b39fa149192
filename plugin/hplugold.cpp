// The plug-in boundary: the four exports and the disk command handler.
#include "plugin/tovi_exports.h"

#include <memory>

#include "ostrel/ostrel.h"
#include "plugin/hsmcall_callback_gold.h"
#include "plugin/module_pin.h"
#include "quenby/quenby.h"
#include "vantrel/htsgetstatus.h"
#include "watchdog/hthread_check_golden_safe.h"
#include "watchdog/module_log.h"

namespace {

// Constructed while the module loads, before any export runs; read only by toviInit.
const HString g_plugin_name(L"Gold");

// Source label of this file's log lines.
const wchar_t* const kSource = L"HPluGold";

// Hands a freshly fetched policy list to the protected-disk manager. The list lives only for
// this call; the manager keeps its own copy.
void push_policy() {
    HPolicyList list;
    HDataCenter::GetPolicy()->get_DBDataControlPolicy5_Local(list);
    HODiskMgr::ins().set_od(list);
}

void copy_plugin_name(tovi_wchar* buffer) {
    if (buffer == nullptr) {
        return;  // the host gave no buffer; writing through null would take the host down
    }
    const HChar* name = g_plugin_name.wc_str();
    for (std::size_t i = 0; i <= g_plugin_name.length(); ++i) {  // including the NUL
        buffer[i] = static_cast<tovi_wchar>(name[i]);
    }
}

// Before code of this module runs on another thread (the call server's workers run the handler,
// the watchdog runs in its own thread): from then on the host's FreeLibrary must not unmap it.
void keep_module_loaded() {
    if (!pin_module_for_process()) {
        write_log(LogLevel::error, kSource, __LINE__,
                  L"cannot pin the module: unloading it while its threads run would crash the host");
    }
}

}  // namespace

int HSMCallCallBackGold::on_call(HSMCallParam* call, HSMCallParam* reply) {
    write_log(LogLevel::info, kSource, __LINE__, L"call in: ", call->to_str());

    if (call->command == HString(L"get-phy-disk-by-gold-disk")) {
        HTsGetStatus status;
        ts_disk_status(call->param_text, status);
        write_log(LogLevel::info, kSource, __LINE__, L"ts_disk_status from ", call->param_text, L" to ",
                  status.status_text);
        reply->param_text = status.status_text;
    } else if (call->command == HString(L"adjust-gold-disk")) {
        HODiskMgr::ins().man_adjust_size(call->param_text, call->param_int);
    }
    return 0;
}

extern "C" {

int TOVI_CALL toviInit(tovi_wchar* name_buffer, tovi_wchar* second_name_buffer, std::uint32_t) {
    copy_plugin_name(name_buffer);
    copy_plugin_name(second_name_buffer);

    keep_module_loaded();
    // Once registered the handler belongs to the server for good; should the registration throw,
    // the handler it never received is freed on the way out.
    std::unique_ptr<HSMCallCallBackGold> handler(new HSMCallCallBackGold());
    handler->name = L"gold";
    HShareMemCall::pins()->add_callback(handler.get());
    handler.release();
    // Request and reply buffers of 6144 bytes, 15 calls in flight, 10 s per call.
    HShareMemCall::pins()->init_server(HString(L"QMZKAgentSMMCallServerMark"), 6144, 15, 6144, 10);
    return 0;
}

int TOVI_CALL toviInit2() {
    keep_module_loaded();
    HThreadCheckGoldenSafe* watchdog = HThreadCheckGoldenSafe::pins();
    watchdog->start(0).detach();
    push_policy();
    return 0;
}

int TOVI_CALL toviSetConfig(const tovi_wchar* value, const tovi_wchar* item, std::uint32_t, std::uint32_t, std::uint32_t) {
    if (value == nullptr || item == nullptr) {
        return 0;
    }
    if (HString(item) == HString(L"DBDataControl5")) {
        push_policy();
    }
    return 0;
}

int TOVI_CALL toviUninstall(std::uint32_t keep_loaded) {
    if ((keep_loaded & 0xFFu) == 0) {  // only the low byte of the flag counts
        HODiskMgr::ins().unload();
    }
    return 0;
}

}  // extern "C"
