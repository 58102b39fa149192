// The floors of the scan cycle as a program of their own (see floor.h).
#include "bench/wine/floor.h"

// Runs the chosen floor's cycle between the recorder's begin and end until end returns false, then
// reports the timings with the floor's own per-phase summary.
int wmain(int argc, wchar_t** argv) {
    goldbench::Options o;
    std::vector<std::wstring> rest;
    if (!goldbench::parse_options(argc, argv, o, rest)) {
        std::fprintf(stderr, "gold_floor_bench: bad option\n");
        return 2;
    }
    std::wstring controlled = L"gold_bench_ctl.exe";
    bool physical = false;
    bool cached = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == L"--controlled" && i + 1 < rest.size()) controlled = rest[i + 1];
        if (rest[i] == L"--physical") physical = true;
        if (rest[i] == L"--cached") cached = true;
    }
    goldfloor::Floor floor(controlled, physical, cached);
    goldbench::CycleRecorder rec(o);
    int n = 0;
    bool more = true;
    while (more) {
        // With a warmup of 2, cycles 0 and 1 run first and the counts are cleared just before
        // cycle 2.
        if (n++ == o.warmup) floor.reset_counts();  // the phases cover the measured cycles only
        rec.begin();
        floor.cycle();
        more = rec.end(floor.last_tcp_wall(), floor.last_tcp_cpu());
    }
    // Cached is tested first because Floor treats it as physical too, so both flags together
    // report kind=cached.
    rec.report(std::string(cached ? "kind=cached " : physical ? "kind=physical " : "kind=floor ") + floor.summary());
    return 0;
}
