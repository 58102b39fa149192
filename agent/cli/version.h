// The version the command-line programs report with --version: the plug-in's own, read by the
// build from its version resource (plugin/version.rc), so the two cannot drift apart.
#pragma once

namespace gold_cli {

inline constexpr char kVersion[] = GOLD_VERSION;

}  // namespace gold_cli
