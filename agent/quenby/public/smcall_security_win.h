// Security of the call channel's objects on Win32.
//
// Who may call: the objects are owned by the Administrators, their protected DACL admits SYSTEM
// and the Administrators only, and a high mandatory label refuses writers and readers of lower
// integrity (on Windows an object without a label counts as medium, so an administrator's
// non-elevated programs would otherwise get in through the Administrators' entry). The server
// never uses an object under a name that someone else already holds or that a symbolic link
// leads away from (created_fresh; it tries again later, see hsharememcall_server_win.cpp), and a client checks the owner
// and the DACL of every object before it posts (trusted_object): a squatter who created the
// objects first would own them and could read or forge every call.
#pragma once

#include <windows.h>

#include "agent/win/handle_win.h"
#include "quenby/api.h"
#include "quenby/hstring.h"

namespace quenby::smcall {

// The security descriptor the server gives every object of the channel. False, with the reason
// in `why`, when it cannot be built.
QUENBY_API bool make_channel_security(LocalMemory& out, HString& why);

// Whether an object of the channel is one the server made: owned by SYSTEM or the Administrators,
// with a DACL of allow entries for exactly SYSTEM and the Administrators. The access masks are
// not compared (the system may store GA or the object type's specific rights); what matters is
// that nobody else is granted anything. `object` needs READ_CONTROL.
QUENBY_API bool trusted_object(HANDLE object);

// What a create call of a channel object came to.
enum class Fresh {
    made,        // created afresh: the server's own
    name_taken,  // not usable now: an object of that name exists (of this kind or another), its
                 // owner's access list refuses us, a symbolic link stands at the name, or the
                 // create failed for any other reason; whatever holds it goes when its holder
                 // ends, so a later try may succeed
};

// Whether a create call made the object afresh: `h` is what it returned and
// `error_after_create` GetLastError right after it. A handle to an existing object of that
// name means someone else got there first, and an object whose name in the object manager is
// not the one asked for was reached through someone's symbolic link: either is dropped, never
// used. Anything but `made` leaves `h` empty and says why in `why`.
QUENBY_API Fresh created_fresh(WinHandle& h, DWORD error_after_create, const HString& object, HString& why);

// An auto-reset event created afresh under `object`; invalid, with the reason in `why` and the
// kind of failure in `result`, when it could not be created or the name was taken.
WinHandle create_event_fresh(SECURITY_ATTRIBUTES* sa, const HString& object, HString& why, Fresh& result);

}  // namespace quenby::smcall
