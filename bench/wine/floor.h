#pragma once
// The floors of the watchdog's scan cycle: the system calls that one cycle over this machine's
// processes cannot do without, made back to back with no module logic between them. Two of them:
//   same-API  the calls our libraries made before they were made cheap: GetFileVersionInfoW for
//             the version resource, a toolhelp module walk for the core module
//   physical  the cheapest calls that give the same answers: plain reads of the image file for
//             the version resource (headers, resource data), the target's loader list read from
//             its memory from the tail for the core module
// Everything else is the same in both. A third, the cached floor, is the physical floor with what
// a cache of version texts and one process handle per process leave of those two calls: per image
// one attribute query of the image file by name (the stamp a cache must check on every call, no
// open), and the module test through the handle opened for the image path.
//
// Per cycle: one read of the policy file (the store reads it afresh at every fetch), one process
// snapshot, one TCP table per address family; for every process above id 8 its image path; for
// every one with a path, other than this program, its version resource (texts of the first
// listed translation) and one read of the exemption file; for every controlled one a walk of its
// module list that stops at the core module. Buffers live across cycles and grow only when the
// system asks for more, as the cheapest caller would keep them.
//
//   gold_floor_bench [timing options, see bench_clock.h] [--controlled <image file name>] [--physical | --cached]
// The controlled programs are told by their image file name (default gold_bench_ctl.exe); the
// policy file is the one GOLD_POLICY_FILE names. The RESULT line also gives each kind of call's
// share of the measured cycles in milliseconds per cycle.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/quenby/public/loader_list.h"
#include "agent/quenby/version/version_resource.h"
#include "bench/wine/bench_clock.h"

namespace goldfloor {

constexpr ULONG kHighestSkippedPid = 8;            // the watchdog makes no call for ids 0 to 8
constexpr DWORD kVersionBufferBytes = 256 * 1024;  // above any VS_VERSIONINFO (16-bit length) and its converted copy
// NtQuerySystemInformation's class for the list of processes (winternl.h names it in newer SDKs).
constexpr int kSystemProcessInformation = 5;
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);

enum Phase { POLICY, PROCESSES, TCP, PATH, VERSION, EXEMPTION, MODULES, PHASES };
const char* const kPhaseNames[PHASES] = {"policy", "processes", "tcp", "path", "version", "exemption", "modules"};

struct Timer {
    double* total;
    double t0;
    explicit Timer(double& t) : total(&t), t0(goldbench::wall_seconds()) {}
    ~Timer() { *total += goldbench::wall_seconds() - t0; }
};

using QueryInformationProcess = LONG(WINAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

std::wstring env(const wchar_t* name) {
    wchar_t buf[32768];
    const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
    return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

// One open-read-close of a small file, as any reader of it must make.
void read_file_once(const std::wstring& path, std::vector<char>& buf) {
    const HANDLE f = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD got = 0;
    ::ReadFile(f, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr);
    ::CloseHandle(f);
}

class Floor {
public:
    Floor(std::wstring controlled, bool physical, bool cached = false)
        : controlled_(std::move(controlled)), physical_(physical || cached), cached_(cached) {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        query_attributes_ = reinterpret_cast<QueryFullAttributes>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryFullAttributesFile")));
        to_nt_path_ = reinterpret_cast<DosPathToNtPath>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlDosPathNameToNtPathName_U")));
        free_string_ =
            reinterpret_cast<FreeUnicodeString>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlFreeUnicodeString")));
        query_process_ = reinterpret_cast<QueryInformationProcess>(
            reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
        wchar_t dir[MAX_PATH];
        UINT n = ::GetWindowsDirectoryW(dir, MAX_PATH);
        exemption_ = std::wstring(dir, n) + L"\\DornikGloConfigSys.arc";
        n = ::GetSystemDirectoryW(dir, MAX_PATH);
        core_ = std::wstring(dir, n) + L"\\MorvinCore.dll";
        policy_ = env(L"GOLD_POLICY_FILE");
        file_buf_.resize(64 * 1024);
        version_buf_.resize(kVersionBufferBytes);
        procs_buf_.resize(64 * 1024);
        self_ = ::GetCurrentProcessId();
    }

    void cycle() {
        {
            Timer t(phase_[POLICY]);
            if (!policy_.empty()) read_file_once(policy_, file_buf_);
        }
        {
            Timer t(phase_[PROCESSES]);
            snapshot_processes();
        }
        {
            const double t0 = goldbench::wall_seconds();
            const double c0 = goldbench::thread_cpu_seconds();
            read_tcp_table(AF_INET, tcp4_);
            read_tcp_table(AF_INET6, tcp6_);
            last_tcp_wall_ = goldbench::wall_seconds() - t0;
            last_tcp_cpu_ = goldbench::thread_cpu_seconds() - c0;
            phase_[TCP] += last_tcp_wall_;
        }
        for (DWORD pid : pids_) {
            if (pid <= kHighestSkippedPid) continue;
            std::wstring path;
            {
                Timer t(phase_[PATH]);
                path = image_path(pid);
            }
            if (path.empty() || pid == self_) continue;
            {
                Timer t(phase_[VERSION]);
                if (cached_) {
                    stamp_of(path);
                } else if (physical_) {
                    read_version_plain(path);
                } else {
                    read_version(path);
                }
            }
            {
                Timer t(phase_[EXEMPTION]);
                read_file_once(exemption_, file_buf_);
            }
            const std::size_t slash = path.find_last_of(L"\\/");
            const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
            if (::CompareStringOrdinal(name.c_str(), -1, controlled_.c_str(), -1, TRUE) == CSTR_EQUAL) {
                Timer t(phase_[MODULES]);
                ++controlled_seen_;
                if (physical_ ? has_core_module_in_loader_list(pid) : has_core_module(pid)) ++core_seen_;
            }
            if (path_handle_ != nullptr) {
                ::CloseHandle(path_handle_);
                path_handle_ = nullptr;
            }
        }
        ++cycles_;
    }

    // Per-phase milliseconds per cycle since the last reset, and what the last cycle saw.
    std::string summary() const {
        std::string s = "processes=" + std::to_string(pids_.size()) + " entries=" + std::to_string(entries_) +
                        " controlled=" + std::to_string(cycles_ ? controlled_seen_ / cycles_ : 0) +
                        " with_core=" + std::to_string(cycles_ ? core_seen_ / cycles_ : 0);
        char b[64];
        for (int p = 0; p < PHASES; ++p) {
            std::snprintf(b, sizeof b, " %s_ms=%.3f", kPhaseNames[p], cycles_ ? phase_[p] / cycles_ * 1e3 : 0.0);
            s += b;
        }
        return s;
    }

    // The TCP tables' share of the last cycle: wine's owner lookup, apart from the rest.
    double last_tcp_wall() const { return last_tcp_wall_; }
    double last_tcp_cpu() const { return last_tcp_cpu_; }

    void reset_counts() {
        for (double& p : phase_) p = 0;
        cycles_ = controlled_seen_ = core_seen_ = 0;
    }

private:
    void snapshot_processes() {
        pids_.clear();
        for (int attempt = 0; attempt < 8; ++attempt) {
            ULONG need = 0;
            const NTSTATUS st = ::NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(kSystemProcessInformation),
                                                           procs_buf_.data(), static_cast<ULONG>(procs_buf_.size()), &need);
            if (st == kInfoLengthMismatch) {
                procs_buf_.resize(std::max<std::size_t>(need, procs_buf_.size()) + 16 * 1024);
                continue;
            }
            if (st < 0) return;
            const unsigned char* p = procs_buf_.data();
            for (;;) {
                const auto* info = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(p);
                pids_.push_back(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(info->UniqueProcessId)));
                if (info->NextEntryOffset == 0) break;
                p += info->NextEntryOffset;
            }
            return;
        }
    }

    void read_tcp_table(ULONG family, std::vector<DWORD>& buf) {
        if (buf.empty()) buf.resize(4096);
        for (int attempt = 0; attempt < 8; ++attempt) {
            DWORD size = static_cast<DWORD>(buf.size() * sizeof(DWORD));
            const DWORD rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
            if (rc == ERROR_INSUFFICIENT_BUFFER) {
                buf.resize(size / sizeof(DWORD) + 1024);
                continue;
            }
            if (rc == NO_ERROR) {
                entries_ = (family == AF_INET ? 0 : entries_) + buf[0];
            }
            return;
        }
    }

    std::wstring image_path(DWORD pid) {
        // The cached floor keeps the handle, open for memory reads too, for the module test.
        if (path_handle_ != nullptr) {
            ::CloseHandle(path_handle_);  // a process passed over after its path
            path_handle_ = nullptr;
        }
        const HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | (cached_ ? PROCESS_VM_READ : 0), FALSE, pid);
        if (h == nullptr) return std::wstring();
        wchar_t buf[MAX_PATH * 2];
        DWORD size = MAX_PATH * 2;
        std::wstring out;
        if (::QueryFullProcessImageNameW(h, 0, buf, &size)) out.assign(buf, size);
        if (cached_) {
            path_handle_ = h;
        } else {
            ::CloseHandle(h);
        }
        return out;
    }

    // The attributes of the image file by name: what a cache of its texts checks per call.
    void stamp_of(const std::wstring& path) {
        if (query_attributes_ == nullptr || to_nt_path_ == nullptr || free_string_ == nullptr) return;
        UNICODE_STRING name{};
        if (!to_nt_path_(path.c_str(), &name, nullptr, nullptr)) return;
        OBJECT_ATTRIBUTES attributes{};
        attributes.Length = sizeof attributes;
        attributes.ObjectName = &name;
        attributes.Attributes = OBJ_CASE_INSENSITIVE;
        FILE_NETWORK_OPEN_INFORMATION info{};
        query_attributes_(&attributes, &info);
        free_string_(&name);
    }

    void read_version(const std::wstring& path) {
        if (!::GetFileVersionInfoW(path.c_str(), 0, kVersionBufferBytes, version_buf_.data())) return;
        void* p = nullptr;
        UINT len = 0;
        if (!::VerQueryValueW(version_buf_.data(), L"\\VarFileInfo\\Translation", &p, &len) || len < 4) return;
        const WORD* t = static_cast<const WORD*>(p);
        wchar_t table[64];
        std::swprintf(table, 64, L"\\StringFileInfo\\%04x%04x\\", t[0], t[1]);
        static const wchar_t* const kFields[] = {L"FileVersion", L"ProductVersion", L"FileDescription", L"ProductName",
                                                 L"CompanyName", L"InternalName",   L"OriginalFilename"};
        for (const wchar_t* f : kFields) {
            const std::wstring key = std::wstring(table) + f;
            ::VerQueryValueW(version_buf_.data(), key.c_str(), &p, &len);
        }
    }

    // The same block by plain reads: open, the headers, the resource data, close; the same
    // lookups of the first listed translation's texts.
    void read_version_plain(const std::wstring& path) {
        const HANDLE f = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) return;
        const quenby::VersionRead r = quenby::read_version_buffer(
            [&](std::uint32_t offset, std::size_t bytes, unsigned char* to) -> std::size_t {
                OVERLAPPED at{};
                at.Offset = offset;
                DWORD got = 0;
                return ::ReadFile(f, to, static_cast<DWORD>(bytes), &got, &at) ? got : 0;
            },
            plain_buf_, 0x0409);
        ::CloseHandle(f);
        if (r != quenby::VersionRead::found) return;
        std::size_t at = 0;
        std::uint32_t len = 0;
        if (!quenby::version_query(plain_buf_.data(), plain_buf_.size(), u"\\VarFileInfo\\Translation", at, len) ||
            len < 4 || at + 4 > plain_buf_.size()) {
            return;
        }
        const unsigned char* t = plain_buf_.data() + at;
        const char16_t* hex = u"0123456789abcdef";
        const unsigned v = (static_cast<unsigned>(t[0] | t[1] << 8) << 16) | static_cast<unsigned>(t[2] | t[3] << 8);
        std::u16string prefix = u"\\StringFileInfo\\";
        for (int i = 7; i >= 0; --i) prefix.push_back(hex[(v >> (4 * i)) & 0xF]);
        prefix.push_back(u'\\');
        static const char16_t* const kFields[] = {u"FileVersion", u"ProductVersion", u"FileDescription", u"ProductName",
                                                  u"CompanyName", u"InternalName",   u"OriginalFilename"};
        for (const char16_t* field : kFields) {
            quenby::version_query(plain_buf_.data(), plain_buf_.size(), prefix + field, at, len);
        }
    }

    // The core module in the loader list, read from the target's memory from the tail.
    bool has_core_module_in_loader_list(DWORD pid) {
        const HANDLE h = path_handle_ != nullptr
                             ? path_handle_
                             : ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid);
        if (h == nullptr) return false;
        PROCESS_BASIC_INFORMATION info{};
        ULONG got = 0;
        bool found = false;
        if (query_process_ != nullptr && query_process_(h, ProcessBasicInformation, &info, sizeof info, &got) >= 0) {
            const std::u16string core(core_.begin(), core_.end());
            found = quenby::find_in_loader_list32(
                        [&](std::uint32_t address, void* to, std::size_t bytes) {
                            SIZE_T n = 0;
                            return ::ReadProcessMemory(h,
                                                       reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)),
                                                       to, bytes, &n) &&
                                   n == bytes;
                        },
                        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(info.PebBaseAddress)), {core},
                        [](const std::u16string& a, const std::u16string& b) {
                            return ::CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.c_str()),
                                                          static_cast<int>(a.size()),
                                                          reinterpret_cast<const wchar_t*>(b.c_str()),
                                                          static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
                        }) == quenby::ModuleAnswer::loaded;
        }
        if (h != path_handle_) ::CloseHandle(h);
        return found;
    }

    bool has_core_module(DWORD pid) {
        const HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pid);
        if (snap == INVALID_HANDLE_VALUE) return false;
        MODULEENTRY32W me{};
        me.dwSize = sizeof me;
        bool found = false;
        for (BOOL ok = ::Module32FirstW(snap, &me); ok && !found; ok = ::Module32NextW(snap, &me)) {
            found = ::CompareStringOrdinal(me.szExePath, -1, core_.c_str(), -1, TRUE) == CSTR_EQUAL;
        }
        ::CloseHandle(snap);
        return found;
    }

    std::wstring controlled_, exemption_, core_, policy_;
    bool physical_ = false;
    bool cached_ = false;
    HANDLE path_handle_ = nullptr;  // the cached floor: the handle of the path just read
    using QueryFullAttributes = LONG(NTAPI*)(POBJECT_ATTRIBUTES, PFILE_NETWORK_OPEN_INFORMATION);
    using DosPathToNtPath = BOOLEAN(NTAPI*)(PCWSTR, PUNICODE_STRING, PCWSTR*, void*);
    using FreeUnicodeString = void(NTAPI*)(PUNICODE_STRING);
    QueryFullAttributes query_attributes_ = nullptr;
    DosPathToNtPath to_nt_path_ = nullptr;
    FreeUnicodeString free_string_ = nullptr;
    QueryInformationProcess query_process_ = nullptr;
    std::vector<unsigned char> plain_buf_;
    double last_tcp_wall_ = 0, last_tcp_cpu_ = 0;
    DWORD self_ = 0;
    std::vector<char> file_buf_;
    std::vector<unsigned char> version_buf_;
    std::vector<unsigned char> procs_buf_;
    std::vector<DWORD> pids_;
    std::vector<DWORD> tcp4_, tcp6_;
    std::size_t entries_ = 0;
    double phase_[PHASES] = {};
    std::size_t cycles_ = 0, controlled_seen_ = 0, core_seen_ = 0;
};

}  // namespace goldfloor
