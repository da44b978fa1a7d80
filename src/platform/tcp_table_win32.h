// The system's IPv4 TCP table with owning process ids, read through
// GetExtendedTcpTable, shared by the owner look-ups. Windows-only and free
// of <windows.h>.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace kiv::platform {

// The table of class `table_class` (a TCP_TABLE_CLASS value, such as
// TCP_TABLE_OWNER_PID_CONNECTIONS) as the bytes of a MIB_TCPTABLE_OWNER_PID;
// nullopt when it cannot be read.
std::optional<std::vector<std::byte>> owner_pid_tcp_table(int table_class);

}  // namespace kiv::platform
