// Thread base and recursive mutex on Win32.
#include <windows.h>
#include <process.h>

#include <new>

#include "agent/quenby/thread/hieutil_platform.h"
#include "quenby/hieutil.h"

namespace {

unsigned __stdcall thread_entry(void* arg) {
    quenby::run_thread(static_cast<HIEUtil::Thread*>(arg));
    return 0;
}

CRITICAL_SECTION* section_of(unsigned char* storage) { return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage)); }

}  // namespace

namespace quenby {

void* start_platform_thread(HIEUtil::Thread* self, std::size_t stack_bytes) {
    // _beginthreadex rather than CreateThread: the thread runs C runtime code.
    const uintptr_t h = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), &thread_entry, self, 0, nullptr);
    if (h == 0) {
        return nullptr;
    }
    return reinterpret_cast<void*>(h);
}

void detach_platform_thread(void* handle) { ::CloseHandle(static_cast<HANDLE>(handle)); }

void join_platform_thread(void* handle) {
    ::WaitForSingleObject(static_cast<HANDLE>(handle), INFINITE);
    ::CloseHandle(static_cast<HANDLE>(handle));
}

void pause_platform_thread(unsigned long ms) { ::Sleep(ms); }

unsigned long long platform_clock_ms() { return ::GetTickCount64(); }

}  // namespace quenby

namespace HIEUtil {

static_assert(sizeof(CRITICAL_SECTION) <= 64, "critical section fits the reserved storage");

RecMutex::RecMutex() {
    ::InitializeCriticalSection(new (storage_) CRITICAL_SECTION);  // recursive by nature
}
RecMutex::~RecMutex() { ::DeleteCriticalSection(section_of(storage_)); }
void RecMutex::lock() const { ::EnterCriticalSection(section_of(storage_)); }
bool RecMutex::try_lock() const { return ::TryEnterCriticalSection(section_of(storage_)) != FALSE; }
void RecMutex::unlock() const { ::LeaveCriticalSection(section_of(storage_)); }

}  // namespace HIEUtil
