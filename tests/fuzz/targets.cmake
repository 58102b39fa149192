# The other parsers of outside input: the call channel's records and header (written by any
# process that may open the channel), address and port ranges, the policy file, and the line
# shortening and escaping of the logs.
gold_fuzz_target(smcall_record quenby_portable)
gold_fuzz_target(smcall_header quenby_portable)
gold_fuzz_target(ip_range ostrel_portable)
gold_fuzz_target(policy ostrel_portable)
# Log lines: the texts of paths, calls and messages that other programs choose.
gold_fuzz_target(log_line quenby_portable)
# Image files: any program whose version the watchdog reads.
gold_fuzz_target(version_resource quenby_portable)
# Another process's loader list, read from its memory: any program the watchdog asks about.
gold_fuzz_target(loader_list quenby_portable)
