#pragma once
// Process environments as values. Child processes get an environment given
// in full (nothing of ours leaks in), and the data paths and launch
// environment are computed from an environment passed in, never read
// globally, so tests hand over whatever they like.
#include <map>
#include <string>

namespace kelvo {

// Name to value; the sorted order makes child environments reproducible.
using Environment = std::map<std::string, std::string>;

// This process's own environment (environ).
Environment processEnvironment();

// The account's entries in the password database; empty when unknown.
std::string accountHomeFolder();
std::string accountShell();

}  // namespace kelvo
