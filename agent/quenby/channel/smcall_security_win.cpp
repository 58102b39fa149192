#include "agent/quenby/public/smcall_security_win.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <string>

#include "agent/quenby/channel/smcall_win.h"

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

// NtQueryObject's ObjectNameInformation: a UNICODE_STRING followed by its characters.
using NtQueryObjectFn = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
constexpr int kObjectNameInformation = 1;

// Whether the object `h` was created under the name asked for, not at the end of a symbolic link
// someone placed there: its name in the object manager ("\BaseNamedObjects\<name>", or the
// session's folder) must end in the asked name without its "Global\" or "Local\" prefix. A
// link that led to a free name elsewhere would give the server an object whose name another
// process chose, and the link can be taken away under the clients at any moment. True when the
// name cannot be read at all (no such call), as a create through a link is then not told apart.
bool named_as_asked(HANDLE h, const HString& object) {
    static const auto query = reinterpret_cast<NtQueryObjectFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    if (query == nullptr) {
        return true;
    }
    // The longest name is a prefix, the server's name and a suffix: far below this.
    alignas(8) unsigned char buf[2048];
    ULONG got = 0;
    if (query(h, kObjectNameInformation, buf, sizeof buf, &got) < 0) {
        return false;
    }
    struct Counted {
        USHORT length;
        USHORT maximum;
        const wchar_t* text;
    };
    Counted name{};
    std::memcpy(&name, buf, sizeof name);
    const std::wstring actual = name.text == nullptr ? std::wstring() : std::wstring(name.text, name.length / sizeof(wchar_t));
    std::wstring asked(object.wc_str());
    const std::size_t slash = asked.find(L'\\');
    if (slash != std::wstring::npos) {
        asked = asked.substr(slash);  // "\<name>", as the object manager's name ends
    }
    return actual.size() >= asked.size() && actual.compare(actual.size() - asked.size(), asked.size(), asked) == 0;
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
        // Whatever the error, a later try may succeed: ERROR_INVALID_HANDLE (an object of another
        // kind holds the name), ERROR_ACCESS_DENIED (one whose access list keeps us out),
        // ERROR_PATH_NOT_FOUND (a symbolic link at the name that leads nowhere), and errors no
        // one has seen yet all end when whoever made them lets go of the name. Giving up would
        // let one create call made before ours keep the server down for good.
        why = HString(L"cannot create ") + object + HString(L" (error ") + num(error_after_create) +
              HString(L"): another process may hold the channel's name");
        return Fresh::name_taken;
    }
    if (error_after_create == ERROR_ALREADY_EXISTS) {
        h.reset();
        why = object + HString(L" already exists: another process holds the channel's name");
        return Fresh::name_taken;
    }
    if (!named_as_asked(h.get(), object)) {
        h.reset();
        why = object + HString(L" leads to an object of another name (a symbolic link): another process holds the "
                               L"channel's name");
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
