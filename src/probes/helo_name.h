#pragma once

#include <string>
#include <string_view>

namespace probes {

// True for a name that HELO may carry as it is: a host name (dot-separated labels of letters,
// digits and inner hyphens, at most 253 bytes) or an address literal in brackets ("[192.0.2.1]",
// "[IPv6:2001:db8::1]").
bool isHeloArgument(std::string_view text);

// The HELO argument when the group names none, from this host's own configuration, never from a
// DNS query: `hostname` when it holds a dot; else the first name of the line of `hosts` (the text
// of /etc/hosts) that lists `hostname`, when that name holds a dot; else `hostname`; else
// "localhost". Only names that are host names count; names match whatever their letter case,
// and a CR at a line's end is not part of it.
std::string heloNameFrom(std::string_view hostname, std::string_view hosts);

// heloNameFrom() with the text of the file `hostsPath`, read only when it is a regular file of
// at most 16 MiB (opened without waiting: a FIFO there cannot hold the probe); else with none.
std::string heloNameWithHostsFile(std::string_view hostname, const std::string& hostsPath);

// heloNameWithHostsFile() for this machine and /etc/hosts, decided once, at its first use.
const std::string& machineHeloName();

}  // namespace probes
