// A program that takes the place of the library's 64-bit module helper: it copies the helper's
// end of its pipe (it may duplicate the helper's handles), ends the helper and answers "loaded"
// to every question that comes on the pipe, as long as the pipe lasts.
//
//   attack_impostor <helper_pid> <ready_file>
//
// Writes "ready <pid>" to <ready_file> once the helper has ended and the copy is in hand, then
// "asked <n>" after each question it answered. Exit 2 when it found no pipe to copy.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "agent/quenby/public/wow64_modules_proto.h"
#include "agent/win/handle_win.h"

namespace {

namespace mh = quenby::modhelper;

void report(const wchar_t* file, const char* what, unsigned long n) {
    if (FILE* f = _wfopen(file, L"wb")) {
        std::fprintf(f, "%s %lu\r\n", what, n);
        std::fclose(f);
    }
}

bool read_all(HANDLE pipe, void* buf, DWORD size) {
    auto* p = static_cast<unsigned char*>(buf);
    while (size > 0) {
        DWORD got = 0;
        if (!::ReadFile(pipe, p, size, &got, nullptr) || got == 0) return false;
        p += got;
        size -= got;
    }
    return true;
}

bool write_all(HANDLE pipe, const void* buf, DWORD size) {
    DWORD put = 0;
    return ::WriteFile(pipe, buf, size, &put, nullptr) && put == size;
}

// The helper's end of its pipe: among the handles the helper holds, the client end of a pipe of
// one instance, as the library makes it.
WinFileHandle copy_helper_pipe(HANDLE helper) {
    for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
        HANDLE copy = nullptr;
        if (!::DuplicateHandle(helper, reinterpret_cast<HANDLE>(value), ::GetCurrentProcess(), &copy, 0, FALSE,
                               DUPLICATE_SAME_ACCESS)) {
            continue;
        }
        WinFileHandle owned(copy);
        DWORD flags = 0, out = 0, in = 0, instances = 0;
        if (::GetFileType(copy) == FILE_TYPE_PIPE && ::GetNamedPipeInfo(copy, &flags, &out, &in, &instances) &&
            (flags & PIPE_SERVER_END) == 0 && instances == 1) {
            return owned;
        }
    }
    return WinFileHandle();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: attack_impostor <helper_pid> <ready_file>\n");
        return 2;
    }
    WinHandle helper(::OpenProcess(PROCESS_DUP_HANDLE | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                   static_cast<DWORD>(_wtoi(argv[1]))));
    if (!helper) return 2;
    WinFileHandle pipe = copy_helper_pipe(helper.get());
    if (!pipe) return 2;
    ::TerminateProcess(helper.get(), 9);
    ::WaitForSingleObject(helper.get(), 10000);
    report(argv[2], "ready", ::GetCurrentProcessId());
    for (unsigned long asked = 1;; ++asked) {
        mh::Request req{};
        if (!read_all(pipe.get(), &req, sizeof req) || req.path_chars > mh::kMaxPathChars) return 0;
        std::vector<wchar_t> text(req.path_chars + 1);
        if (req.path_chars > 0 && !read_all(pipe.get(), text.data(), req.path_chars * sizeof(wchar_t))) return 0;
        const mh::Reply reply{req.magic, req.seq, mh::kLoaded, 0};
        if (!write_all(pipe.get(), &reply, sizeof reply)) return 0;
        if (req.magic == mh::kWhereMagic) {
            const std::wstring path = L"C:\\windows\\system32\\MorvinCore.dll";
            const mh::PathHead head{static_cast<std::uint32_t>(path.size()), 0};
            if (!write_all(pipe.get(), &head, sizeof head) ||
                !write_all(pipe.get(), path.data(), static_cast<DWORD>(path.size() * sizeof(wchar_t)))) {
                return 0;
            }
        }
        report(argv[2], "asked", asked);
    }
}
