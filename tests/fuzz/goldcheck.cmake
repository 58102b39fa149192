# goldcheck's policy and exemption checks, which read whatever file an administrator names.
target_compile_options(goldcheck_portable PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
gold_fuzz_target(goldcheck_lint REGRESSIONS goldcheck_portable)
