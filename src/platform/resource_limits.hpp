// Limits the operating system puts on the process.
#pragma once

namespace tarvel {

// Raises the soft limit on open descriptors to the hard limit, so that a big room reaches the
// program's own caps before the system's default (often 1,024). Call once at program start,
// before any thread. Does nothing on Windows, whose handle limit is not a per-process setting;
// a refusal leaves the limit as it was. Never throws.
void raise_descriptor_limit() noexcept;

}  // namespace tarvel
