// The cheap readers give the system readers' answers, under wine.
// Version texts: the plain reader of the image file against GetFileVersionInfoW, text by text, on
// every image in the prefix's system folder (hundreds of binaries that no one here wrote) and on
// every program and library beside this test (our fixtures); and HFileVersion::get, which picks
// between the two, against the system reader. Module test: the loader-list read against the
// toolhelp walk on child processes, with the core module loaded, not loaded, loaded late and
// unloaded again.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/quenby/public/loader_list_win.h"
#include "agent/quenby/version/version_file_win.h"
#include "agent/win/handle_win.h"
#include "quenby/quenby.h"
#include "win_test_support.h"
#include "tests/support/test_text.h"

namespace {

using test_text::u8;

using win_test::ChildOptions;
using win_test::ChildProcess;
using win_test::exe_dir;

using quenby::ModuleAnswer;
using quenby::VersionRead;
using quenby::VersionSource;
using quenby::VersionTexts;

std::wstring system_dir() {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    return std::wstring(dir, n) + L"\\";
}

// Files of `dir` (and its folders) that start as an image does.
void images_under(const std::wstring& dir, std::vector<std::wstring>& out, int depth = 0) {
    std::error_code ec;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::wstring path = entry.path().wstring();
        if (entry.is_directory(ec)) {
            if (depth < 2) {
                images_under(path + L"\\", out, depth + 1);
            }
            continue;
        }
        WinFileHandle f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
        char mz[2] = {0, 0};
        DWORD got = 0;
        if (f && ::ReadFile(f.get(), mz, 2, &got, nullptr) && got == 2 && mz[0] == 'M' && mz[1] == 'Z') {
            out.push_back(path);
        }
    }
}

const char* name_of(VersionRead r) {
    switch (r) {
        case VersionRead::found: return "found";
        case VersionRead::none: return "none";
        case VersionRead::undecided: return "undecided";
        case VersionRead::need_more: return "need-more";
        case VersionRead::malformed: return "malformed";
    }
    return "?";
}

struct Tally {
    int images = 0, decided = 0, with_version = 0;
};

// The plain reader, where it decides, says what the system reader says, text by text; and the
// product's reader says what the system reader says on every file.
void conform(const std::vector<std::wstring>& files, Tally& t) {
    HFileVersion reader;
    for (const std::wstring& path : files) {
        SCOPED_TRACE(u8(path));
        ++t.images;
        VersionTexts plain, system;
        const VersionRead p = quenby::read_version_texts(path.c_str(), VersionSource::plain, plain);
        const VersionRead s = quenby::read_version_texts(path.c_str(), VersionSource::system, system);
        if (p == VersionRead::undecided) {
            std::printf("undecided by the plain reader: %s\n", u8(path).c_str());
        } else {
            ++t.decided;
            EXPECT_EQ(name_of(p), std::string(name_of(s)));
            for (std::size_t i = 0; i < plain.size(); ++i) {
                EXPECT_EQ(u8(plain[i]), u8(system[i])) << "text " << i;
            }
        }
        if (s == VersionRead::found) {
            ++t.with_version;
        }
        const int rc = reader.get(HString(path.c_str()));
        EXPECT_EQ(rc, s == VersionRead::found ? 0 : -1);
        const HString* got[] = {&reader.version_text_1,   &reader.version_text_2, &reader.file_description,
                                &reader.product_name,     &reader.company_name,   &reader.internal_name,
                                &reader.original_filename};
        for (std::size_t i = 0; i < system.size(); ++i) {
            EXPECT_EQ(got[i]->to_utf8(), u8(system[i])) << "text " << i;
        }
    }
}

TEST(VersionConformance, PlainReaderAnswersAsTheSystemOnEverySystemImage) {
    std::vector<std::wstring> files;
    images_under(system_dir(), files);
    ASSERT_GE(files.size(), 200u) << "the prefix's system folder holds far fewer images than wine installs";
    Tally t;
    conform(files, t);
    std::printf("system images: %d, decided by the plain reader: %d, with a version resource: %d\n", t.images, t.decided,
                t.with_version);
    // The point of the plain reader: it decides nearly every real image itself (wine's 16-bit
    // images, about 6 %, go to the system).
    EXPECT_GE(t.decided * 100, t.images * 90);
    EXPECT_GE(t.with_version, 100);
}

TEST(VersionConformance, PlainReaderAnswersAsTheSystemOnOurPrograms) {
    std::vector<std::wstring> files;
    images_under(exe_dir(), files, 2);  // this folder only
    ASSERT_GE(files.size(), 6u);
    Tally t;
    conform(files, t);
    std::printf("our images: %d, decided by the plain reader: %d, with a version resource: %d\n", t.images, t.decided,
                t.with_version);
    EXPECT_EQ(t.decided, t.images);
}

// --- the version-text cache ---

std::string file_bytes(const std::wstring& path) { return win_test::read_file(path); }

bool write_bytes(const std::wstring& path, const std::string& bytes, DWORD disposition) {
    WinFileHandle f(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD put = 0;
    return f && ::WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) && put == bytes.size();
}

FILETIME last_write_of(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d);
    return d.ftLastWriteTime;
}

void set_last_write(const std::wstring& path, const FILETIME& t) {
    WinFileHandle f(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(f);
    ASSERT_TRUE(::SetFileTime(f.get(), nullptr, nullptr, &t));
}

// HFileVersion::get (through its cache of images already read) gives what a fresh read of the
// file gives, after the image is written in place, replaced, or renamed over between two calls.
// The two images have the same size, and a replacement gets the last-write time of the file it
// replaces (as a copy that keeps the time would), so neither says the file is another.
TEST(VersionConformance, CachedTextsFollowAChangedReplacedOrRenamedOverImage) {
    std::string a = file_bytes(exe_dir() + L"qz_child_ver.exe");
    std::string b = file_bytes(exe_dir() + L"qz_child_de.exe");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const std::size_t size = std::max(a.size(), b.size());
    a.resize(size, '\0');  // bytes past the image's sections: the resource stays where it was
    b.resize(size, '\0');
    win_test::ScratchDir dir(L"version_cache");
    const std::wstring image = dir.file(L"image.exe");
    const std::wstring other = dir.file(L"other.exe");

    struct Step {
        const char* what;
        const std::string* now;  // the content the image has after the step
    };
    const Step steps[] = {
        {"first read", &a}, {"asked again", &a},  {"written in place", &b},
        {"replaced", &a},   {"renamed over", &b}, {"renamed over again", &a},
    };
    HFileVersion reader;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::string what = step.what;
        const FILETIME before = last_write_of(image);
        if (what == "first read") {
            ASSERT_TRUE(write_bytes(image, a, CREATE_NEW));
        } else if (what == "written in place") {
            ASSERT_TRUE(write_bytes(image, b, OPEN_EXISTING));
        } else if (what == "replaced") {
            ASSERT_TRUE(::DeleteFileW(image.c_str()));
            ASSERT_TRUE(write_bytes(image, a, CREATE_NEW));
            set_last_write(image, before);
        } else if (what.rfind("renamed over", 0) == 0) {
            ASSERT_TRUE(write_bytes(other, *step.now, CREATE_ALWAYS));
            set_last_write(other, before);
            ASSERT_TRUE(::MoveFileExW(other.c_str(), image.c_str(), MOVEFILE_REPLACE_EXISTING));
        }
        ASSERT_EQ(file_bytes(image), *step.now);
        VersionTexts fresh;
        ASSERT_EQ(quenby::read_version_texts(image.c_str(), VersionSource::any, fresh), VersionRead::found);
        ASSERT_EQ(reader.get(HString(image.c_str())), 0);
        const HString* got[] = {&reader.version_text_1,   &reader.version_text_2, &reader.file_description,
                                &reader.product_name,     &reader.company_name,   &reader.internal_name,
                                &reader.original_filename};
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            EXPECT_EQ(got[i]->to_utf8(), u8(fresh[i])) << "text " << i;
        }
        EXPECT_EQ(reader.company_name.to_utf8(), step.now == &a ? "Fixture Makers Ltd" : "Fixture Makers GmbH");
    }
}

// --- INI content kept between readers ---

// The file's creation and last-write times, to be put back after an edit.
struct FileTimes {
    FILETIME created{}, written{};
};

FileTimes times_of(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d);
    return FileTimes{d.ftCreationTime, d.ftLastWriteTime};
}

void put_times_back(const std::wstring& path, const FileTimes& t) {
    WinFileHandle f(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(f);
    ASSERT_TRUE(::SetFileTime(f.get(), &t.created, nullptr, &t.written));
}

std::uint64_t as_64(const LARGE_INTEGER& v) { return static_cast<std::uint64_t>(v.QuadPart); }

// Waits until every time of the file lies well behind the clock: from then on the library keeps
// what it reads of the file (it keeps nothing of a file written in the last 2 s).
void wait_until_settled(const std::wstring& path) {
    constexpr std::uint64_t kSettled = 25000000;  // 2.5 s in FILETIME units: past the library's 2 s
    for (const ULONGLONG until = ::GetTickCount64() + 60000;; ::Sleep(100)) {
        WinFileHandle f(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        FILE_BASIC_INFO info{};
        ASSERT_TRUE(f && ::GetFileInformationByHandleEx(f.get(), FileBasicInfo, &info, sizeof info));
        FILETIME now_ft{};
        ::GetSystemTimeAsFileTime(&now_ft);
        const std::uint64_t now = (static_cast<std::uint64_t>(now_ft.dwHighDateTime) << 32) | now_ft.dwLowDateTime;
        const std::uint64_t latest =
            std::max({as_64(info.CreationTime), as_64(info.LastWriteTime), as_64(info.ChangeTime)});
        if (now >= latest + kSettled) {
            return;
        }
        ASSERT_LT(::GetTickCount64(), until) << "the file's times stay ahead of the clock";
    }
}

// The value a reader of the file gives, and the one a parse of the file's bytes as they are now
// gives (the uncached answer).
std::pair<std::string, std::string> read_both(const std::wstring& path) {
    HString kept(L"(none)"), fresh(L"(none)");
    HIniFileHelper reader;
    reader.setFile(HString(path.c_str()));
    reader.read_string(HString(L"Main"), HString(L"Short"), kept);
    HIniFileHelper parser;
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        parser.parse_bytes(file_bytes(path));
    }
    parser.read_string(HString(L"Main"), HString(L"Short"), fresh);
    return {kept.to_utf8(), fresh.to_utf8()};
}

// The INI reader serves a file whose attributes have not changed from the content it kept, and
// gives what a fresh read gives whenever the file changes: written in place at the same size,
// written with its creation and last-write times put back, replaced by a rename, removed and
// put back with other content and the old times. Before each change the file settles, so that
// what was read before it is kept.
TEST(IniConformance, KeptContentFollowsEditsReplacementsAndRemoval) {
    win_test::ScratchDir dir(L"ini_kept");
    const std::wstring file = dir.file(L"exempt.ini");
    const std::wstring other = dir.file(L"other.ini");
    const auto content = [](const char* name) { return std::string("[Main]\r\nShort=") + name + "\r\n"; };
    struct Step {
        const char* what;
        const char* want;  // the value after the step; null: no key
    };
    const Step steps[] = {
        {"written", "aaa.exe"},
        {"asked again", "aaa.exe"},
        {"edited in place, same size", "bbb.exe"},
        {"edited, times put back", "ccc.exe"},
        {"replaced by a rename, times put back", "ddd.exe"},
        {"removed", nullptr},
        {"put back with other content and the old times", "eee.exe"},
    };
    FileTimes before;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::string what = step.what;
        if (what != "written" && what != "put back with other content and the old times") {
            wait_until_settled(file);
            EXPECT_EQ(read_both(file).first, read_both(file).second);  // read while settled: kept
            before = times_of(file);
        }
        if (what == "written") {
            ASSERT_TRUE(write_bytes(file, content(step.want), CREATE_NEW));
        } else if (what == "edited in place, same size") {
            ASSERT_TRUE(write_bytes(file, content(step.want), OPEN_EXISTING));
        } else if (what == "edited, times put back") {
            ASSERT_TRUE(write_bytes(file, content(step.want), OPEN_EXISTING));
            put_times_back(file, before);
        } else if (what == "replaced by a rename, times put back") {
            ASSERT_TRUE(write_bytes(other, content(step.want), CREATE_ALWAYS));
            put_times_back(other, before);
            ASSERT_TRUE(::MoveFileExW(other.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING));
        } else if (what == "removed") {
            ASSERT_TRUE(::DeleteFileW(file.c_str()));
        } else if (what == "put back with other content and the old times") {
            ASSERT_TRUE(write_bytes(file, content(step.want), CREATE_NEW));
            put_times_back(file, before);
        }
        for (int ask = 0; ask < 2; ++ask) {
            const std::pair<std::string, std::string> got = read_both(file);
            EXPECT_EQ(got.first, got.second) << "question " << ask;
            EXPECT_EQ(got.first, step.want ? step.want : "(none)") << "question " << ask;
        }
    }
}

// --- module test ---

// The reference: every module of a fresh toolhelp snapshot, by full path, in any case.
bool toolhelp_has(std::uint32_t pid, const std::wstring& path) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        WinFileHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pid));
        if (!snap) {
            continue;
        }
        MODULEENTRY32W me{};
        me.dwSize = sizeof me;
        for (BOOL ok = ::Module32FirstW(snap.get(), &me); ok; ok = ::Module32NextW(snap.get(), &me)) {
            if (::CompareStringOrdinal(me.szExePath, -1, path.c_str(), -1, TRUE) == CSTR_EQUAL) {
                return true;
            }
        }
        return false;
    }
    ADD_FAILURE() << "no module snapshot of " << pid;
    return false;
}

ModuleAnswer loader_list_has(std::uint32_t pid, const std::wstring& path) {
    const std::u16string wanted(path.begin(), path.end());
    return quenby::loaded_in_loader_list(pid, {wanted}, [](const std::u16string& a, const std::u16string& b) {
        return HString::from_u16(a).is_equal(HString::from_u16(b), false);
    });
}

// A child that loads the DLL at every other `go` and frees it at the others.
class TogglingChild {
public:
    TogglingChild(const std::wstring& exe, const std::wstring& dll) {
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        ready_.reset(::CreateEventW(&sa, FALSE, FALSE, nullptr));
        go_.reset(::CreateEventW(&sa, FALSE, FALSE, nullptr));
        ChildOptions options;
        options.inherit_handles = true;  // both events, passed by number
        process_ = ChildProcess(exe,
                                std::to_wstring(reinterpret_cast<ULONG_PTR>(ready_.get())) + L" toggle " +
                                    std::to_wstring(reinterpret_cast<ULONG_PTR>(go_.get())) + L" \"" + dll + L"\"",
                                options);
        if (process_.started() && wait_ready()) {
            pid_ = process_.pid();
        }
    }
    bool toggle() {
        ::SetEvent(go_.get());
        return wait_ready();
    }
    std::uint32_t pid() const { return pid_; }

private:
    bool wait_ready() {
        const HANDLE both[] = {ready_.get(), process_.handle()};
        return ::WaitForMultipleObjects(2, both, FALSE, 10000) == WAIT_OBJECT_0;
    }
    WinHandle ready_, go_;
    ChildProcess process_;
    std::uint32_t pid_ = 0;
};

TEST(ModuleConformance, LoaderListAnswersAsTheToolhelpWalk) {
    const std::wstring core = system_dir() + L"MorvinCore.dll";
    ::CopyFileW((exe_dir() + L"MorvinCore.dll").c_str(), core.c_str(), FALSE);  // held loaded by another run: it is there
    ASSERT_NE(::GetFileAttributesW(core.c_str()), INVALID_FILE_ATTRIBUTES);
    const std::wstring kernel32 = system_dir() + L"kernel32.dll";
    const std::wstring elsewhere = exe_dir() + L"MorvinCore.dll";  // same name, another folder

    TogglingChild child(exe_dir() + L"qz_child.exe", core);
    ASSERT_NE(child.pid(), 0u);
    auto check = [&](const std::wstring& path, bool want, const char* when) {
        SCOPED_TRACE(std::string(when) + ": " + u8(path));
        EXPECT_EQ(toolhelp_has(child.pid(), path), want);
        EXPECT_EQ(loader_list_has(child.pid(), path), want ? ModuleAnswer::loaded : ModuleAnswer::not_loaded);
        EXPECT_EQ(HProcess::is_load_dll_by_pid(child.pid(), HString(path.c_str())), want);
        // Right after the process's path, as the watchdog asks: through the handle the path was read with.
        EXPECT_TRUE(HProcess::GetFullPathNameByPID(child.pid()).not_empty());
        EXPECT_EQ(HProcess::is_load_dll_by_pid(child.pid(), HString(path.c_str())), want) << "after its path";
        EXPECT_EQ(HProcess::is_load_dll_by_pid(child.pid(), HString(path.c_str())), want) << "asked again";
        // After another process's path (this one, which has not loaded the core module): the
        // child's own answer still.
        EXPECT_TRUE(HProcess::GetFullPathNameByPID(::GetCurrentProcessId()).not_empty());
        EXPECT_EQ(HProcess::is_load_dll_by_pid(child.pid(), HString(path.c_str())), want) << "after another path";
        // After a list, as the watchdog asks every cycle: the first question keeps where the
        // child's PEB lies, the next ones start from there.
        HList<std::uint32_t> pids;
        ASSERT_EQ(HProcess::get_process_list(pids), 0);
        EXPECT_EQ(HProcess::is_load_dll_by_pid(child.pid(), HString(path.c_str())), want) << "after a list";
        EXPECT_EQ(HProcess::is_load_dll_by_pid(child.pid(), HString(path.c_str())), want) << "from the kept PEB";
    };
    check(core, false, "before the load");
    check(kernel32, true, "before the load");
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(child.toggle());
        check(core, true, "loaded late");
        check(elsewhere, false, "loaded late");
        check(kernel32, true, "loaded late");
        ASSERT_TRUE(child.toggle());
        check(core, false, "unloaded again");
        check(kernel32, true, "unloaded again");
    }
    // A module loaded at start, as most of the walk's answers are.
    std::wstring upper = core;
    ::CharUpperBuffW(&upper[0], static_cast<DWORD>(upper.size()));
    ASSERT_TRUE(child.toggle());
    check(upper, true, "any case");
}

// A load-order list forged on one page of this process's own memory, for a reader that is told
// where its PEB lies (at the page's start): the list head, then one entry per name, each linked
// both ways, the first one the image. The reader walks it from the tail. `put32` changes a link
// afterwards (a tear, or its mending).
class ForgedLoaderList {
public:
    static constexpr std::uint32_t kImageBase = 0x00400000;

    explicit ForgedLoaderList(const std::vector<std::u16string>& names)
        : page_(static_cast<unsigned char*>(::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {
        if (page_ == nullptr || names.empty() || names.size() > 6) return;
        put32(quenby::kPebImageBase32, kImageBase);
        put32(quenby::kPebLdr32, at(kLdr));
        const std::size_t n = names.size();
        put32(head(), at(entry(0)));
        put32(head() + 4, at(entry(n - 1)));
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t e = entry(i);
            put32(e, i + 1 < n ? at(entry(i + 1)) : at(head()));
            put32(e + 4, i > 0 ? at(entry(i - 1)) : at(head()));
            put32(e + quenby::kEntryDllBase32, i == 0 ? kImageBase : 0x10000000u + static_cast<std::uint32_t>(i) * 0x100000u);
            const std::uint16_t bytes = static_cast<std::uint16_t>(names[i].size() * 2);
            std::memcpy(page_ + e + quenby::kEntryFullName32, &bytes, 2);
            std::memcpy(page_ + e + quenby::kEntryFullName32 + 2, &bytes, 2);
            put32(e + quenby::kEntryFullName32 + 4, at(e + kNameAt));
            std::memcpy(page_ + e + kNameAt, names[i].data(), bytes);
        }
    }
    ~ForgedLoaderList() {
        if (page_ != nullptr) ::VirtualFree(page_, 0, MEM_RELEASE);
    }
    ForgedLoaderList(const ForgedLoaderList&) = delete;
    ForgedLoaderList& operator=(const ForgedLoaderList&) = delete;

    bool made() const { return page_ != nullptr; }
    // This process's address of `offset` on the page, as the reader sees it.
    std::uint32_t at(std::uint32_t offset) const {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(page_ + offset));
    }
    void put32(std::uint32_t offset, std::uint32_t v) { std::memcpy(page_ + offset, &v, sizeof v); }
    std::uint32_t head() const { return kLdr + quenby::kLdrLoadOrderHead32; }
    std::uint32_t entry(std::size_t i) const { return 0x200 + static_cast<std::uint32_t>(i) * 0x200; }
    quenby::PebQuery peb_query() const {
        const std::uint32_t peb = at(0);
        return [peb](void*, std::uint32_t& out) {
            out = peb;
            return true;
        };
    }

private:
    static constexpr std::uint32_t kLdr = 0x100;
    static constexpr std::uint32_t kNameAt = 0x80;  // an entry's name, behind it
    unsigned char* page_;
};

// A list torn while the first walk reads it, and whole again before the next try: the next try
// reads the list afresh rather than the pages the torn walk kept. The walk's own name comparison
// mends it once the tail's page was read.
TEST(ModuleConformance, ATornListIsReadAfreshOnTheNextTry) {
    const std::u16string tail = u"C:\\forged\\tail.dll";
    ForgedLoaderList list({tail, tail, tail});
    ASSERT_TRUE(list.made());
    list.put32(list.entry(1), list.at(list.entry(1)));  // torn: the middle entry's Flink does not lead back

    bool mended = false;
    const ModuleAnswer answer = quenby::loaded_in_loader_list(
        ::GetCurrentProcessId(), {u"C:\\forged\\else.dll"},
        [&](const std::u16string& a, const std::u16string& b) {
            if (!mended) {
                list.put32(list.entry(1), list.at(list.entry(2)));
                mended = true;
            }
            return a == b;
        },
        quenby::kLoaderListTries, list.peb_query());
    EXPECT_TRUE(mended);
    EXPECT_EQ(answer, ModuleAnswer::not_loaded);
}

// A list torn by a load under way links up again within moments: the answer comes from a later
// try, never from the first torn walk. The first name the reader compares heals the tear, so the
// walk under way (which read the page before) still sees it torn and only a later walk can link
// up. A list that stays torn is undecided after every try.
TEST(ModuleConformance, ATornListIsReadAgainUntilItLinksUp) {
    const std::u16string core_name = u"C:\\windows\\system32\\MorvinCore.dll";
    for (const bool heals : {true, false}) {
        SCOPED_TRACE(heals ? "torn at the first walk, linked up after it" : "torn at every walk");
        ForgedLoaderList list({u"C:\\Apps\\forged.exe", core_name});
        ASSERT_TRUE(list.made());
        // The tear: the image entry's back link leads nowhere.
        list.put32(list.entry(0) + 4, list.at(0xF00));

        int compared = 0;
        const auto compare_and_heal = [&](const std::u16string& a, const std::u16string& b) {
            if (++compared == 1 && heals) list.put32(list.entry(0) + 4, list.at(list.head()));
            return a == b;
        };
        // The pseudo handle of this process: open for every access.
        const ModuleAnswer answer = quenby::loaded_in_loader_list(::GetCurrentProcess(), {core_name}, compare_and_heal,
                                                                  quenby::kLoaderListTries, list.peb_query());
        EXPECT_EQ(answer, heals ? ModuleAnswer::loaded : ModuleAnswer::cannot_tell);
        EXPECT_GE(compared, 2) << "the list was walked again after the torn walk";
    }
}

}  // namespace
