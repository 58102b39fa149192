#include "smcall_security_win.h"

#include <aclapi.h>
#include <sddl.h>

#include "smcall_win.h"

namespace quenby::smcall {

// O:BA owner the Administrators (allowed to an elevated administrator and to SYSTEM, whose tokens
// hold that group as a possible owner); D:P a protected DACL, so nothing is inherited from the
// namespace's defaults, with GA (generic all) for SYSTEM (SY) and the Administrators (BA) only;

// S:(ML;;NWNRNX;;;HI) a high mandatory label that refuses lower-integrity writes, reads and
// executes. The client's check (trusted_object) accepts exactly this owner and DACL.
constexpr wchar_t kChannelSddl[] = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)S:(ML;;NWNRNX;;;HI)";

bool make_channel_security(LocalMemory& out, HString& why) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kChannelSddl, SDDL_REVISION_1, &sd, nullptr)) {
        why = HString(L"cannot build the channel's security descriptor") + last_error_text();
        return false;
    }
    out.reset(sd);
    return true;
}

namespace {

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
    return sid != nullptr && ::IsValidSid(sid) && ::IsWellKnownSid(sid, type);
}

bool admin_sid(PSID sid) { return is_well_known(sid, WinLocalSystemSid) || is_well_known(sid, WinBuiltinAdministratorsSid); }

}  // namespace

bool trusted_object(HANDLE object) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          &dacl, nullptr, &sd) != ERROR_SUCCESS) {
        return false;
    }
    const LocalMemory sd_owner(sd);
    // A null DACL (or no descriptor at all) admits everyone.
    if (!admin_sid(owner) || dacl == nullptr || dacl->AceCount != 2) {
        return false;
    }
    bool system = false;
    bool admins = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            return false;
        }
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        system = system || is_well_known(sid, WinLocalSystemSid);
        admins = admins || is_well_known(sid, WinBuiltinAdministratorsSid);
    }
    return system && admins;
}

Fresh created_fresh(WinHandle& h, DWORD error_after_create, const HString& object, HString& why) {
    if (!h) {
        why = HString(L"cannot create ") + object + HString(L" (error ") + num(error_after_create) + HString(L")");
        // ERROR_INVALID_HANDLE: the name belongs to an object of another kind; ERROR_ACCESS_DENIED:
        // to one whose access list keeps us out (or this process may not create global objects,
        // which a later try does not change, but costs nothing either).
        if (error_after_create == ERROR_INVALID_HANDLE || error_after_create == ERROR_ACCESS_DENIED) {
            why << HString(L": another process may hold the channel's name");
            return Fresh::name_taken;
        }
        return Fresh::failed;
    }
    if (error_after_create == ERROR_ALREADY_EXISTS) {
        h.reset();
        why = object + HString(L" already exists: another process holds the channel's name");
        return Fresh::name_taken;
    }
    return Fresh::made;
}

WinHandle create_event_fresh(SECURITY_ATTRIBUTES* sa, const HString& object, HString& why, Fresh& result) {
    ::SetLastError(ERROR_SUCCESS);
    WinHandle h(::CreateEventW(sa, FALSE, FALSE, object.wc_str()));
    const DWORD err = ::GetLastError();
    result = created_fresh(h, err, object, why);
    return h;
}

}  // namespace quenby::smcall
