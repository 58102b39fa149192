// A program that takes the plug-in's call-channel names before the agent starts, and holds them
// until it is ended (or the process that started it ends).
//
//   attack_squatter <mode> <parent_pid> <ready_file>
//     event  the first request event, with a null DACL (anyone may open it)
//     deny   the last reply event, with an empty DACL (nobody may open it, its creator aside)
//     mutex  the mapping's name, taken by a mutex (an object of another kind)
//     exact  every object of the channel with the agent's own security descriptor, a header with
//            the plug-in's numbers and this program's process id, and a thread that answers every
//            post as the agent's server answers a call to an unknown target
//     forge  as exact, and each goldhost that starts finds its own process id in the header
//     link   an object-manager symbolic link at the first request event's name, to a missing path
//     link-map  the same at the mapping's name
//     flap   the first request event, held for 200 ms of every second, for as long as it runs
// Writes "ready <pid>" to <ready_file> once it holds the names. Exit 2 when it cannot take them.
#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "agent/quenby/channel/smcall_codec.h"
#include "agent/win/handle_win.h"

namespace {

namespace sm = quenby::smcall;

const HString kServer(L"QMZKAgentSMMCallServerMark");
constexpr std::uint32_t kSlots = 15;  // the plug-in's numbers: 6144 / 15 / 6144 / 10

// What the agent gives its objects, copied: owner the Administrators, SYSTEM and the Administrators
// only, a high label. A program that runs as an administrator may give its objects this owner.
constexpr wchar_t kAgentSddl[] = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)S:(ML;;NWNRNX;;;HI)";

WinHandle make_event(SECURITY_ATTRIBUTES* sa, sm::ObjectKind kind, std::uint32_t i) {
    return WinHandle(::CreateEventW(sa, FALSE, FALSE, sm::object_name(kServer, kind, i).wc_str()));
}

// Answers every post in the mapping with a status-only NO_SUCH_TARGET reply, as the agent's server
// answers goldhost's check; never returns.
void answer_posts(unsigned char* view, const sm::Geometry& g, const std::vector<WinHandle>& replies) {
    std::vector<unsigned char> bytes(g.reply_bytes);
    for (;;) {
        for (std::uint32_t i = 0; i < g.slots; ++i) {
            auto* word = reinterpret_cast<volatile LONG*>(view + g.slot_offset(i) + sm::slot::word);
            const auto w = static_cast<std::uint32_t>(::InterlockedCompareExchange(word, 0, 0));
            if (sm::word_state(w) != sm::kPosted) continue;
            HSMCallParam reply;
            reply.call_id = sm::make_call_id(i, sm::word_generation(w));
            reply.status = HSMCALL_NO_SUCH_TARGET;
            const auto n = static_cast<std::uint32_t>(sm::encode(reply, bytes.data(), bytes.size()));
            std::memcpy(view + g.reply_offset(i), bytes.data(), n);
            std::memcpy(view + g.slot_offset(i) + sm::slot::reply_len, &n, 4);
            std::memcpy(view + g.slot_offset(i) + sm::slot::reply_call_id, &reply.call_id, 4);
            ::InterlockedExchange(word, static_cast<LONG>(sm::make_word(sm::word_generation(w), sm::kReplied)));
            ::SetEvent(replies[i].get());
        }
        ::Sleep(1);
    }
}

struct Answerer {
    unsigned char* view;
    sm::Geometry g;
    std::vector<WinHandle>* replies;
};

DWORD WINAPI answerer_main(void* arg) {
    auto* a = static_cast<Answerer*>(arg);
    answer_posts(a->view, a->g, *a->replies);
    return 0;
}

// The newest goldhost.exe in the process list, 0 when none runs.
DWORD newest_goldhost() {
    WinFileHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    DWORD found = 0;
    if (snap && ::Process32FirstW(snap.get(), &e)) {
        do {
            if (_wcsicmp(e.szExeFile, L"goldhost.exe") == 0) found = e.th32ProcessID;
        } while (::Process32NextW(snap.get(), &e));
    }
    return found;
}

// Writes the process id of every goldhost that starts into the header, as its server would.
DWORD WINAPI forger_main(void* arg) {
    auto* view = static_cast<unsigned char*>(arg);
    for (;;) {
        const DWORD pid = newest_goldhost();
        if (pid != 0) std::memcpy(view + sm::header::server_pid, &pid, 4);
        ::Sleep(20);
    }
}

using NtCreateSymbolicLinkObjectFn = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, UNICODE_STRING*);

// A symbolic link in the global namespace's folder at the channel object's name ("Global\" is
// that folder), leading to a path where nothing is.
WinHandle make_link(sm::ObjectKind kind) {
    static const auto create = reinterpret_cast<NtCreateSymbolicLinkObjectFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtCreateSymbolicLinkObject")));
    if (create == nullptr) return WinHandle();
    std::wstring name(sm::object_name(kServer, kind, 0).wc_str());
    name = L"\\BaseNamedObjects" + name.substr(name.find(L'\\'));
    std::wstring target = L"\\BaseNamedObjects\\attack-nowhere\\missing";
    UNICODE_STRING uname{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), &name[0]};
    UNICODE_STRING utarget{static_cast<USHORT>(target.size() * 2), static_cast<USHORT>(target.size() * 2), &target[0]};
    OBJECT_ATTRIBUTES oa{};
    InitializeObjectAttributes(&oa, &uname, 0, nullptr, nullptr);
    HANDLE h = nullptr;
    if (create(&h, 0xF0001 /* SYMBOLIC_LINK_ALL_ACCESS */, &oa, &utarget) < 0) return WinHandle();
    return WinHandle(h);
}

void write_ready(const wchar_t* file) {
    if (FILE* f = _wfopen(file, L"wb")) {
        std::fprintf(f, "ready %lu\r\n", ::GetCurrentProcessId());
        std::fclose(f);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: attack_squatter event|deny|mutex|exact|forge|link|link-map|flap <parent_pid> <ready_file>\n");
        return 2;
    }
    const std::wstring mode = argv[1];
    WinHandle parent(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(_wtoi(argv[2]))));
    std::vector<WinHandle> held;
    std::vector<WinHandle> replies;
    MappedView view;
    Answerer answerer{};
    if (mode == L"event" || mode == L"deny") {
        SECURITY_DESCRIPTOR sd;
        ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        ACL empty;
        ::InitializeAcl(&empty, sizeof empty, ACL_REVISION);
        ::SetSecurityDescriptorDacl(&sd, TRUE, mode == L"event" ? nullptr : &empty, FALSE);
        SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
        held.push_back(mode == L"event" ? make_event(&sa, sm::ObjectKind::request_event, 0)
                                        : make_event(&sa, sm::ObjectKind::reply_event, kSlots - 1));
        if (!held.back()) return 2;
    } else if (mode == L"mutex") {
        held.emplace_back(::CreateMutexW(nullptr, FALSE, sm::object_name(kServer, sm::ObjectKind::mapping, 0).wc_str()));
        if (!held.back()) return 2;
    } else if (mode == L"exact" || mode == L"forge") {
        PSECURITY_DESCRIPTOR raw = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAgentSddl, SDDL_REVISION_1, &raw, nullptr)) return 2;
        const LocalMemory sd(raw);
        SECURITY_ATTRIBUTES sa{sizeof(sa), sd.get(), FALSE};
        sm::Geometry g;
        sm::make_geometry(6144, kSlots, 6144, 10, g);
        for (std::uint32_t i = 0; i < kSlots; ++i) {
            held.push_back(make_event(&sa, sm::ObjectKind::request_event, i));
            replies.push_back(make_event(&sa, sm::ObjectKind::reply_event, i));
            if (!held.back() || !replies.back()) return 2;
        }
        held.emplace_back(::CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, g.total_bytes,
                                               sm::object_name(kServer, sm::ObjectKind::mapping, 0).wc_str()));
        if (!held.back()) return 2;
        view = MappedView(::MapViewOfFile(held.back().get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (!view) return 2;
        sm::write_header(g, ::GetCurrentProcessId(), view.as<unsigned char>());
        const std::uint32_t magic = sm::kMapMagic;
        std::memcpy(view.as<unsigned char>() + sm::header::magic, &magic, 4);
        answerer = Answerer{view.as<unsigned char>(), g, &replies};
        const WinHandle thread(::CreateThread(nullptr, 0, &answerer_main, &answerer, 0, nullptr));
        if (!thread) return 2;
        if (mode == L"forge") {
            const WinHandle forger(::CreateThread(nullptr, 0, &forger_main, view.as<unsigned char>(), 0, nullptr));
            if (!forger) return 2;
        }
    } else if (mode == L"link" || mode == L"link-map") {
        held.push_back(make_link(mode == L"link" ? sm::ObjectKind::request_event : sm::ObjectKind::mapping));
        if (!held.back()) return 2;
    } else if (mode == L"flap") {
        // Taken at once, so that the program is ready holding it; then in a steady beat.
        for (bool first = true;; first = false) {
            WinHandle e = make_event(nullptr, sm::ObjectKind::request_event, 0);
            if (first) {
                if (!e) return 2;
                write_ready(argv[3]);
            }
            ::Sleep(200);
            e.reset();
            if (parent && ::WaitForSingleObject(parent.get(), 800) != WAIT_TIMEOUT) return 0;
            if (!parent) ::Sleep(800);
        }
    } else {
        std::fprintf(stderr, "attack_squatter: unknown mode\n");
        return 2;
    }
    write_ready(argv[3]);
    if (parent) {
        ::WaitForSingleObject(parent.get(), INFINITE);
    } else {
        ::Sleep(120000);
    }
    return 0;
}
