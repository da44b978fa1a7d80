// The version this executable reports: the one datum that --version, the
// READY line and the hand-off's comparison with the installed plug-in read.
//
// It is read at run time from a single stored text, never folded into the
// code, so an executable whose version bytes were replaced after the build
// (package.sh --as-version, for tests of the hand-off between installed
// versions) reports the replaced version everywhere.
#pragma once

#include <string_view>

namespace kiv {

// "1.10.16" (the build's version, or whatever the stored text now holds).
std::string_view version();

// "kiv v1.10.16".
std::string_view version_text();

}  // namespace kiv
