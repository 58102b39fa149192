# The other parsers of outside input: the call channel's records and header (written by any
# process that may open the channel), address and port ranges, and the policy file.
gold_fuzz_target(smcall_record quenby_portable)
gold_fuzz_target(smcall_header quenby_portable)
gold_fuzz_target(ip_range ostrel_portable)
gold_fuzz_target(policy ostrel_portable)
# Image files: any program whose version the watchdog reads.
gold_fuzz_target(version_resource quenby_portable)
