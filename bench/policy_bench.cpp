// The policy store and the range test against the size of the policy: parsing a changed file,
// fetching an unchanged one, and matching a connection against one group of N ranges.
// Run build/native/bin/gold_policy_bench (add --benchmark_filter=... to pick some).
#include <benchmark/benchmark.h>

#include <string>

#include "agent/ostrel/policy_store.h"
#include "ostrel/ostrel.h"

namespace {

std::string address(int i) {
    return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
}

// One policy whose ranges are `ranges` single addresses, spread over `groups` groups, 100 to a line.
std::string policy_text(int ranges, int groups) {
    std::string t = "[Policy:Bench]\napps=bench.exe\n";
    for (int i = 0; i < ranges;) {
        t += "group.g" + std::to_string(i % groups) + "=";
        const int line_end = groups > 1 ? i + 1 : i + 100;
        for (; i < ranges && i < line_end; ++i) t += address(i) + ":80-443; ";
        t += "\n";
    }
    return t;
}

// Policy sizes in ranges: 1,000 to 200,000 (a 2 MB file at 100,000; with a group per range,
// 3.4 MB; 200,000 single ranges in one group come near the 4 MiB limit).
void sizes(benchmark::internal::Benchmark* b) {
    for (int n : {1000, 3000, 10000, 30000, 100000, 200000}) b->Arg(n);
}

ostrel::FileRead read_of(std::string bytes) {
    ostrel::FileRead r;
    r.state = ostrel::FileState::read;
    r.bytes = std::move(bytes);
    return r;
}

// A changed file every time: decode, parse, index, hand out.
void BM_FetchChanged(benchmark::State& state, int groups_per_range) {
    const int n = static_cast<int>(state.range(0));
    ostrel::FileRead a = read_of(policy_text(n, groups_per_range ? n : 1));
    ostrel::FileRead b = a;
    b.bytes[1] = 'p';  // "[policy:" is the same policy, but another content
    ostrel::PolicyStore store(64u << 20);
    bool flip = false;
    for (auto _ : state) {
        HPolicyList list;
        store.fetch(HString(L"bench.ini"), (flip = !flip) ? a : b, nullptr, list);
        benchmark::DoNotOptimize(list);
    }
    state.SetComplexityN(n);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(a.bytes.size()));
    state.counters["file_bytes"] = static_cast<double>(a.bytes.size());
}
BENCHMARK_CAPTURE(BM_FetchChanged, one_group, 0)->Apply(sizes)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FetchChanged, group_per_range, 1)
    ->Apply(sizes)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// The same file again: compare with what was parsed, hand out a copy.
void BM_FetchUnchanged(benchmark::State& state, int groups_per_range) {
    const int n = static_cast<int>(state.range(0));
    const ostrel::FileRead a = read_of(policy_text(n, groups_per_range ? n : 1));
    ostrel::PolicyStore store(64u << 20);
    {
        HPolicyList first;  // the one parse, before the timing
        store.fetch(HString(L"bench.ini"), a, nullptr, first);
    }
    for (auto _ : state) {
        HPolicyList list;
        store.fetch(HString(L"bench.ini"), a, nullptr, list);
        benchmark::DoNotOptimize(list);
    }
    state.SetComplexityN(n);
    state.counters["parses"] = static_cast<double>(store.parses());
}
BENCHMARK_CAPTURE(BM_FetchUnchanged, one_group, 0)->Apply(sizes)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FetchUnchanged, group_per_range, 1)
    ->Apply(sizes)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// One connection against a group of N ranges, as the watchdog asks: a hit in the middle and a miss.
void BM_Match(benchmark::State& state, bool indexed) {
    const int n = static_cast<int>(state.range(0));
    ostrel::PolicyStore store(64u << 20);
    HPolicyList list;
    store.fetch(HString(L"bench.ini"), read_of(policy_text(n, 1)), nullptr, list);
    const HIPGroup_Local& group = list[0].ip_groups[0];
    const HList<HIPPortFromTo_Local> plain = group.ip_ranges;  // a bare copy: matched on its texts
    const HList<HIPPortFromTo_Local>& ranges = indexed ? group.ip_ranges : plain;
    const HString hit = HString::from_utf8(address(n / 2));
    const HString miss(L"192.168.0.1");
    for (auto _ : state) {
        benchmark::DoNotOptimize(is_ip_port_in_vt(ranges, hit, 443));
        benchmark::DoNotOptimize(is_ip_port_in_vt(ranges, miss, 443));
    }
    state.SetComplexityN(n);
}
// Wide ranges that all hold the address and all miss on the port: every range covers the whole
// 10/8 block, each on an even port of its own, scattered so that neighbouring ranges hold far
// ports (ranges beyond 30,000 repeat the ports), and the probe asks an odd port.
std::string wide_policy_text(int ranges) {
    std::string t = "[Policy:Bench]\napps=bench.exe\n";
    for (int i = 0; i < ranges;) {
        t += "group.g=";
        for (const int line_end = i + 100; i < ranges && i < line_end; ++i) {
            t += "10.0.0.0-10." + std::to_string(255 - i % 200) + ".255.255:" + std::to_string(2 + 2 * (i * 7919 % 30000)) + "; ";
        }
        t += "\n";
    }
    return t;
}

void BM_MatchWideMissOnPort(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    ostrel::PolicyStore store(64u << 20);
    HPolicyList list;
    store.fetch(HString(L"bench.ini"), read_of(wide_policy_text(n)), nullptr, list);
    const HList<HIPPortFromTo_Local>& ranges = list[0].ip_groups[0].ip_ranges;
    const HString addr(L"10.20.30.40");
    for (auto _ : state) benchmark::DoNotOptimize(is_ip_port_in_vt(ranges, addr, 1001));
    state.SetComplexityN(n);
}
BENCHMARK(BM_MatchWideMissOnPort)->Apply(sizes)->Complexity(benchmark::oLogN)->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(BM_Match, indexed, true)->Apply(sizes)->Complexity(benchmark::oLogN)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Match, texts, false)->Apply(sizes)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
