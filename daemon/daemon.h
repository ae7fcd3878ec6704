#pragma once
// The kelvod executable: the approval server ("mcp-approve"), the version
// line ("--version"), or the daemon itself.
namespace kelvo::Daemon {

// The process's whole life; returns its exit status.
int main(int argc, char** argv);

}  // namespace kelvo::Daemon
